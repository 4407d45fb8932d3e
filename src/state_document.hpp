// The recording state document as the recording paths and the screen use it: its four shapes, its
// two operations called through the screen, and the ownership tests on a document read back.
#pragma once

#include "ref.hpp"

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

} // namespace vidarirev
