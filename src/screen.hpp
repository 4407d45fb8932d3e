// What the recording paths share with the screen: the state document's shapes and its two
// operations called through the screen, the status label and the screen's visibility.
#pragma once

#include "python.hpp"

namespace vidarirev {

// The four document shapes, built whole: five members in the stored order.
Ref stopped_document();
Ref error_document(PyObject *error_message);
Ref recording_document(PyObject *state, PyObject *download_id, PyObject *url, PyObject *filename);

// screen.load_state() and screen.save_state(document), through the instance so that overrides
// take effect.
Ref load_state(PyObject *screen);
int save_state(PyObject *screen, const Ref &document);

// A recording goes on only while the document is its own, in the state it expects ("started", or
// "initializing" while it waits for its server's answer):
// 1 when `document["state"] != state or document.get("download_id") != download_id`,
// 0 when it goes on, -1 with an exception set.
int recording_ended(PyObject *document, PyObject *state, PyObject *download_id);

// document.get("download_id") == download_id: whether the document still names the recording.
int document_names(PyObject *document, PyObject *download_id);

// _(phrase) with the plugin's translation function.
Ref translate(const Globals &globals, PyObject *phrase);

// screen["save_path"].setText(text), and the same with _(phrase).
int set_status(PyObject *screen, PyObject *text);
int set_translated_status(const Globals &globals, PyObject *screen, PyObject *phrase);

// screen.hide(); screen.Shown = False
int hide_screen(PyObject *screen);

// recording_duration > 0 and elapsed_seconds >= recording_duration: 1 when the time limit is
// reached, 0 when not (a duration of 0 or below sets none), -1 with an exception set.
int time_limit_reached(PyObject *recording_duration, PyObject *elapsed_seconds);

// threading.Thread(target=target, daemon=True), started; the thread, or empty with an exception set.
Ref start_daemon_thread(const Globals &globals, PyObject *target);

// " HH:MM:SS" of an elapsed number of seconds: hours unwrapped, each field truncated.
Ref elapsed_text(PyObject *elapsed_seconds);

} // namespace vidarirev
