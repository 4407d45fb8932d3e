// The steps that the direct-stream worker and the HLS supervision share.
#include "recording.hpp"

namespace vidarirev {
namespace {

// " HH:MM:SS" of an elapsed number of seconds: hours, rem = divmod(elapsed, 3600); minutes,
// seconds = divmod(rem, 60); each field truncated with int(), hours unwrapped.
Ref elapsed_text(PyObject *elapsed_seconds) {
  Ref hours;
  Ref rem;
  Ref minutes;
  Ref seconds;
  // divmod keeps the operand's type, so an elapsed of 3725.4 gives (1.0, 125.4) and then (2.0,
  // 5.4), which the int() calls below turn into 1, 2 and 5.
  if (unpack_pair(Ref::steal(PyNumber_Divmod(elapsed_seconds, constant::seconds_per_hour)), hours, rem) < 0 ||
      unpack_pair(Ref::steal(PyNumber_Divmod(rem.get(), constant::seconds_per_minute)), minutes, seconds) < 0) {
    return {};
  }
  Ref whole_hours = Ref::steal(PyNumber_Long(hours.get()));
  if (!whole_hours) {
    return {};
  }
  Ref whole_minutes = Ref::steal(PyNumber_Long(minutes.get()));
  if (!whole_minutes) {
    return {};
  }
  Ref whole_seconds = Ref::steal(PyNumber_Long(seconds.get()));
  if (!whole_seconds) {
    return {};
  }
  Ref clock = call_method(text::elapsed_format, name::format, whole_hours, whole_minutes, whole_seconds);
  return clock ? join_text(text::blank, clock) : Ref();
}

// elapsed - since >= spacing: 1, 0, or -1 with an exception set.
int spacing_passed(PyObject *elapsed, PyObject *since, PyObject *spacing) {
  Ref passed = Ref::steal(PyNumber_Subtract(elapsed, since));
  return passed ? compare(passed.get(), spacing, Py_GE) : -1;
}

} // namespace

// Seconds since the recording's overall start, with the global `time` read at this call; empty
// with an exception set on failure.
Ref elapsed_seconds(const Recording &recording) {
  Ref now = wall_clock(recording.globals);
  return now ? Ref::steal(PyNumber_Subtract(now.get(), recording.start_time_overall.get())) : Ref();
}

// Refreshes the status clock at most once per `spacing` since the last refresh: 1 after a refresh,
// 0 when not due, -1 on error. last_update_time moves only once the status is set, so a failed
// refresh is tried again on the next call.
int show_elapsed_time(Recording &recording, PyObject *elapsed, PyObject *spacing) {
  const int due = spacing_passed(elapsed, recording.last_update_time.get(), spacing);
  if (due <= 0) {
    return due;
  }
  Ref time_str = elapsed_text(elapsed);
  if (!time_str || set_status(recording.self, time_str.get()) < 0) {
    return -1;
  }
  recording.last_update_time = Ref::borrow(elapsed);
  return 1;
}

// A duration of zero or less means no limit and gives 0; otherwise 1 once elapsed reaches the
// duration. Either comparison failing gives -1.
int time_limit_reached(const Recording &recording, PyObject *elapsed) {
  const int limited = compare(recording.recording_duration, constant::zero, Py_GT);
  return limited > 0 ? compare(elapsed, recording.recording_duration, Py_GE) : limited;
}

// Reads the saved state at most once per `spacing`, or at once when there is no spacing or no
// earlier read; 0 when not due, else recording_ended's answer for this download's id.
int stopped_or_replaced(Recording &recording, PyObject *elapsed, PyObject *spacing) {
  if (spacing && recording.last_state_read) {
    const int due = spacing_passed(elapsed, recording.last_state_read.get(), spacing);
    if (due <= 0) {
      return due;
    }
  }
  // Stored before the load, so a failed read still waits a full spacing before the next one.
  recording.last_state_read = Ref::borrow(elapsed);
  Ref current_state = load_state(recording.self);
  return current_state ? recording_ended(current_state.get(), text::started, recording.download_id) : -1;
}

// A thread of the current global `threading`, made with `target` and True as the keyword values,
// and returned only if its start() succeeds.
Ref start_daemon_thread(const Globals &globals, PyObject *target) {
  Ref threading = globals[name::threading];
  if (!threading) {
    return {};
  }
  Ref thread_class = attr(threading.get(), name::Thread);
  if (!thread_class) {
    return {};
  }
  Ref thread = call_kw(thread_class.get(), constant::kw_target_daemon, target, Py_True);
  return thread && call_method(thread.get(), name::start) ? std::move(thread) : Ref();
}

} // namespace vidarirev
