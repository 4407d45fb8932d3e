// What the two recording paths share: the elapsed time and its text on the label, the time limit,
// the check of the state document, the start of a daemon thread and the closing steps.
#pragma once

#include "screen.hpp"
#include "state_document.hpp"
#include "texts.hpp"

namespace vidarirev {

// The part of a recording that both paths keep: the screen, the identifier and the time limit it
// was given, and the times (elapsed seconds) at which it last showed the elapsed time and last
// read the state document.
struct Recording {
  Recording(const Globals &globals_of_module, PyObject *screen, PyObject *identifier, PyObject *time_limit)
      : globals(globals_of_module), self(screen), download_id(identifier), recording_duration(time_limit) {}

  Globals globals;
  PyObject *self;
  PyObject *download_id;
  PyObject *recording_duration;
  Ref start_time_overall;
  Ref last_update_time = Ref::borrow(constant::zero);
  Ref last_state_read; // empty before the first read
};

// time.time() - start_time_overall: the elapsed seconds, a fractional number.
Ref elapsed_seconds(const Recording &recording);

// The elapsed time on the label, " HH:MM:SS", once `spacing` seconds have passed since it was last
// shown: 1 when shown, 0 when not due, -1 with an exception set.
int show_elapsed_time(Recording &recording, PyObject *elapsed, PyObject *spacing);

// recording_duration > 0 and elapsed >= recording_duration: 1 when the time limit is reached, 0
// when not (a duration of 0 or below sets none), -1 with an exception set.
int time_limit_reached(const Recording &recording, PyObject *elapsed);

// The state document's check: 1 when the document is no longer the recording's own started
// document (a stop, or another recording), 0 when the recording goes on, -1 with an exception set.
// With `spacing`, the document is read only once that many seconds have passed since the last read.
int stopped_or_replaced(Recording &recording, PyObject *elapsed, PyObject *spacing = nullptr);

// threading.Thread(target=target, daemon=True), started; the thread, or empty with an exception set.
Ref start_daemon_thread(const Globals &globals, PyObject *target);

// The closing steps of a recording, the `finally` block of its guarded steps; `escaping` is the
// exception on its way out of them, or none. While the document still names the recording,
// final_document() writes its last document. release() gives back what the recording holds (the
// HLS downloader), also after that write failed, as if it were the write's own `finally` block:
// an exception that it raises takes the write's as its context. last_words() and the hidden
// screen follow only when nothing failed. Then `escaping` goes on, unless a closing step raised:
// the last exception raised goes on instead, the first one raised here having `escaping` as its
// context. Each step returns 0, or -1 with an exception set.
template <class FinalDocument, class Release, class LastWords>
PyObject *closing_steps(const Recording &recording, PendingError escaping, FinalDocument final_document,
                        Release release, LastWords last_words) {
  const Handling handling(escaping.get());
  PendingError failed = PendingError::none();
  Ref current_state = load_state(recording.self);
  const int own = current_state ? document_names(current_state.get(), recording.download_id) : -1;
  if (own < 0 || (own > 0 && final_document() < 0)) {
    failed = PendingError::take();
  }
  {
    const Handling handling_failure(failed.get());
    if (release() < 0) {
      return nullptr;
    }
  }
  if (failed) {
    failed.restore();
    return nullptr;
  }
  if (last_words() < 0 || hide_screen(recording.self) < 0) {
    return nullptr;
  }
  if (escaping) {
    escaping.restore();
    return nullptr;
  }
  Py_RETURN_NONE;
}

} // namespace vidarirev
