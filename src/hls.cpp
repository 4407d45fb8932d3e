// HLS recording: is_hls_stream() tells an HLS playlist by the Content-Type of a HEAD answer, and
// download_hls_stream() records one through the external downloader, supervising it on the
// caller's thread.
//
// The downloader runs without a shell, with the null device as its standard input, so no
// character of a URL or path is ever interpreted and the child never waits for input. Each pass
// of the supervision waits up to a tenth of a second on the child's pipes with the interpreter
// lock released and drains them (standard error is kept for the failure text, standard output is
// discarded): supervising costs next to no CPU, and a chatty child never stalls on a full pipe.
// A child that the recording terminates has a few seconds to end before SIGKILL. The downloader
// has no handler for SIGTERM, so a child that dies by the signal the recording sent has recorded
// what was asked for, and counts as a success.
#include "callables.hpp"
#include "screen.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace vidarirev {
namespace {

// 1 when the final answer to `requests.head(url, allow_redirects=True, timeout=...)` has an HLS
// playlist type in its Content-Type, 0 when not, -1 with an exception set.
int names_hls_playlist(PyObject *requests, PyObject *url) {
  Ref head = attr(requests, name::head);
  Ref response = head ? call_kw(head.get(), constant::kw_head_options, url, Py_True, constant::probe_timeout) : Ref();
  Ref headers = response ? attr(response.get(), name::headers) : Ref();
  Ref content_type = headers ? call_method(headers.get(), name::get, text::content_type, text::empty) : Ref();
  if (!content_type) {
    return -1;
  }
  const int apple_type = PySequence_Contains(content_type.get(), text::hls_type_apple);
  return apple_type != 0 ? apple_type : PySequence_Contains(content_type.get(), text::hls_type_x);
}

// is_hls_stream(url): a request that fails in any way that requests reports answers False.
PyObject *is_hls_stream_body(Function &function, PyObject *const *args) {
  const Globals globals(function.globals);
  Ref requests = globals[name::requests];
  if (!requests) {
    return nullptr;
  }
  const int found = names_hls_playlist(requests.get(), args[0]);
  if (found >= 0) {
    return PyBool_FromLong(found);
  }
  PendingError error;
  const Handling handling(error.get());
  Ref request_error = attr(requests.get(), name::RequestException);
  if (!request_error) {
    return nullptr;
  }
  const int caught = exception_matches(error.get(), request_error.get());
  if (caught > 0) {
    Py_RETURN_FALSE;
  }
  if (caught == 0) {
    error.restore();
  }
  return nullptr;
}

// The downloader's child process and what the recording has taken from it.
struct Child {
  Ref process;         // the Popen object; empty until the child has started
  int output = -1;     // descriptor of its standard output, read and discarded; -1 once it has ended
  int errors = -1;     // descriptor of its standard error; -1 once it has ended
  Ref error_output;    // bytearray: everything read from its standard error
  int signal_sent = 0; // SIGTERM, then SIGKILL, once the recording has ended the child
};

// One call of download_hls_stream.
struct Recording {
  Globals globals;
  PyObject *self;
  PyObject *download_url;
  PyObject *destination_path;
  PyObject *download_id;
  PyObject *recording_duration;
  Ref start_time_overall;
  Child child;
};

// os.path.exists(hlsdl_path): 1, 0, or -1 with an exception set.
int downloader_exists(const Globals &globals) {
  Ref os = globals[name::os];
  Ref path = os ? attr(os.get(), name::path) : Ref();
  return truth(path ? call_method(path.get(), name::exists, text::downloader_path) : Ref());
}

// The downloader is missing: line, label, error document, hidden screen, and the result False.
PyObject *report_missing_downloader(const Recording &recording) {
  if (print_line(recording.globals, text::hls_not_found) < 0 ||
      set_translated_status(recording.globals, recording.self, text::ui_hlsdl_not_found) < 0 ||
      save_state(recording.self, error_document(text::ui_hlsdl_not_found)) < 0 || hide_screen(recording.self) < 0) {
    return nullptr;
  }
  Py_RETURN_FALSE;
}

// process.<stream>.fileno() into `descriptor`; -1 with an exception set on failure.
int pipe_descriptor(PyObject *process, PyObject *stream, int &descriptor) {
  Ref pipe = attr(process, stream);
  Ref number = pipe ? call_method(pipe.get(), name::fileno) : Ref();
  descriptor = number ? PyLong_AsInt(number.get()) : -1;
  return descriptor == -1 && PyErr_Occurred() ? -1 : 0;
}

// subprocess.Popen([hlsdl_path, "-b", str(download_url), "-o", str(destination_path)],
//                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
int start_child(Recording &recording) {
  Ref subprocess = recording.globals[name::subprocess];
  Ref popen = subprocess ? attr(subprocess.get(), name::Popen) : Ref();
  Ref url = popen ? Ref::steal(PyObject_Str(recording.download_url)) : Ref();
  Ref path = url ? Ref::steal(PyObject_Str(recording.destination_path)) : Ref();
  Ref arguments = path ? list(text::downloader_path, text::option_b, url, text::option_o, path) : Ref();
  Ref null_device = arguments ? attr(subprocess.get(), name::DEVNULL) : Ref();
  Ref pipe = null_device ? attr(subprocess.get(), name::PIPE) : Ref();
  if (!pipe) {
    return -1;
  }
  Child &child = recording.child;
  child.process = call_kw(popen.get(), constant::kw_child_streams, arguments, null_device, pipe, pipe);
  if (!child.process) {
    return -1;
  }
  child.error_output = Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0));
  if (!child.error_output || pipe_descriptor(child.process.get(), name::stdout, child.output) < 0) {
    return -1;
  }
  return pipe_descriptor(child.process.get(), name::stderr, child.errors);
}

// Waits up to `timeout_ms` for output on the child's pipes or their end, with the interpreter lock
// released, and reads what is ready: standard error into `error_output`, standard output nowhere.
// A pipe at its end is no longer waited on. Pending signal handlers run afterwards. Returns 0 when
// the wait ran out with nothing ready, 1 when it ended otherwise, -1 with an exception set.
int drain_pipes(Child &child, int timeout_ms) {
  struct Outcome {
    int ready;    // 0 when the wait ran out
    int error;    // errno of a failed poll or read, else 0
    ssize_t kept; // bytes of standard error at the start of `buffer`
  };
  char buffer[limit::pipe_read_size];
  const Outcome outcome = without_gil([&] {
    // Standard output comes first, so that standard error, read last, is what `buffer` holds.
    pollfd pipes[2] = {};
    nfds_t count = 0;
    for (const int descriptor : {child.output, child.errors}) {
      if (descriptor >= 0) {
        pipes[count++] = {descriptor, POLLIN, 0};
      }
    }
    const int polled = poll(pipes, count, timeout_ms);
    Outcome result{polled != 0, polled < 0 && errno != EINTR ? errno : 0, 0};
    for (nfds_t i = 0; i < count && polled > 0; ++i) {
      if (pipes[i].revents == 0) {
        continue;
      }
      const bool error_pipe = pipes[i].fd == child.errors;
      const ssize_t length = read(pipes[i].fd, buffer, sizeof buffer);
      if (length == 0) {
        (error_pipe ? child.errors : child.output) = -1;
      } else if (length < 0 && errno != EINTR && errno != EAGAIN) {
        result.error = errno;
      } else if (length > 0 && error_pipe) {
        result.kept = length;
      }
    }
    return result;
  });
  if (outcome.error != 0) {
    errno = outcome.error;
    PyErr_SetFromErrno(PyExc_OSError);
    return -1;
  }
  if (outcome.kept > 0) {
    const Py_ssize_t size = PyByteArray_GET_SIZE(child.error_output.get());
    if (PyByteArray_Resize(child.error_output.get(), size + outcome.kept) < 0) {
      return -1;
    }
    std::memcpy(PyByteArray_AS_STRING(child.error_output.get()) + size, buffer, static_cast<size_t>(outcome.kept));
  }
  return PyErr_CheckSignals() < 0 ? -1 : outcome.ready;
}

// process.poll() is None: 1 while the child runs, 0 once it has ended, -1 with an exception set.
int child_running(const Child &child) {
  Ref status = call_method(child.process.get(), name::poll);
  return status ? status.get() == Py_None : -1;
}

// process.terminate() if process.poll() is None.
int terminate_child(Child &child) {
  const int running = child_running(child);
  if (running <= 0) {
    return running;
  }
  if (!call_method(child.process.get(), name::terminate)) {
    return -1;
  }
  child.signal_sent = SIGTERM;
  return 0;
}

// Waits for the child's end, draining its pipes; a child that still runs when the grace time after
// SIGTERM is over gets SIGKILL. Then takes what is left in the pipes and closes them.
int finish_child(Child &child) {
  PyTime_t now = 0;
  if (PyTime_Monotonic(&now) < 0) {
    return -1;
  }
  const PyTime_t deadline = now + limit::termination_grace_ns;
  for (int running = child_running(child); running != 0; running = child_running(child)) {
    if (running < 0 || PyTime_Monotonic(&now) < 0) {
      return -1;
    }
    if (child.signal_sent == SIGTERM && now >= deadline) {
      if (!call_method(child.process.get(), name::kill)) {
        return -1;
      }
      child.signal_sent = SIGKILL;
    }
    // A child closes its pipes a moment before its end can be collected: look again soon.
    if (drain_pipes(child, limit::ending_wait_ms) < 0) {
      return -1;
    }
  }
  // The child's output is all in the pipes now, and a pipe holds no more than the reads below
  // take; what a process that it left behind may still write there is not waited for.
  int ready = 1;
  for (int round = 0; ready > 0 && round < limit::final_reads && (child.output >= 0 || child.errors >= 0); ++round) {
    ready = drain_pipes(child, 0);
  }
  if (ready < 0) {
    return -1;
  }
  child.output = child.errors = -1;
  for (PyObject *stream : {name::stdout, name::stderr}) {
    Ref pipe = attr(child.process.get(), stream);
    if (!pipe || !call_method(pipe.get(), name::close)) {
      return -1;
    }
  }
  return 0;
}

// The end of the loop at the time limit or on a stop: termination, line, label.
int leave_supervision(Recording &recording, PyObject *line, PyObject *phrase) {
  if (terminate_child(recording.child) < 0 || print_line(recording.globals, line) < 0) {
    return -1;
  }
  return set_translated_status(recording.globals, recording.self, phrase);
}

// The supervision loop. It ends when the child has ended, at the time limit (tested when the
// elapsed time on the label is updated, at most once a second) or when the document is no longer
// this recording's started document.
int supervise(Recording &recording) {
  Ref last_update_time = Ref::borrow(constant::zero);
  for (;;) {
    const int running = child_running(recording.child);
    if (running <= 0) {
      return running;
    }
    Ref now = wall_clock(recording.globals);
    Ref elapsed_time_overall =
        now ? Ref::steal(PyNumber_Subtract(now.get(), recording.start_time_overall.get())) : Ref();
    Ref since_update = elapsed_time_overall
                           ? Ref::steal(PyNumber_Subtract(elapsed_time_overall.get(), last_update_time.get()))
                           : Ref();
    const int update_due = since_update ? compare(since_update.get(), constant::hls_spacing, Py_GE) : -1;
    if (update_due < 0) {
      return -1;
    }
    if (update_due) {
      Ref time_str = elapsed_text(elapsed_time_overall.get());
      if (!time_str || set_status(recording.self, time_str.get()) < 0) {
        return -1;
      }
      last_update_time = std::move(elapsed_time_overall);
      const int limit_reached = time_limit_reached(recording.recording_duration, last_update_time.get());
      if (limit_reached != 0) {
        return limit_reached < 0 ? -1 : leave_supervision(recording, text::hls_time_limit, text::ui_success);
      }
    }
    Ref current_state = load_state(recording.self);
    const int ended = current_state ? recording_ended(current_state.get(), recording.download_id) : -1;
    if (ended != 0) {
      return ended < 0 ? -1 : leave_supervision(recording, text::hls_interrupted, text::ui_stopped);
    }
    if (drain_pipes(recording.child, limit::supervision_wait_ms) < 0) {
      return -1;
    }
  }
}

// Exit status 0; or, once the recording has ended the child, its death by the signal it was sent.
int child_succeeded(const Child &child, PyObject *returncode) {
  const int exited_cleanly = compare(returncode, constant::zero, Py_EQ);
  if (exited_cleanly != 0 || child.signal_sent == 0) {
    return exited_cleanly;
  }
  const long status = PyLong_AsLong(returncode);
  if (status == -1 && PyErr_Occurred()) {
    return -1;
  }
  return status == -SIGTERM || status == -child.signal_sent;
}

// A failed recording: the error document with its message, "Error", and the line that names it.
int report_failure(const Recording &recording, PyObject *message, PyObject *line_prefix) {
  if (save_state(recording.self, error_document(message)) < 0 ||
      set_translated_status(recording.globals, recording.self, text::ui_error) < 0) {
    return -1;
  }
  Ref line = join_text(line_prefix, message);
  return line ? print_line(recording.globals, line.get()) : -1;
}

// The child's end decides the outcome: the stopped document, "Success" and the success line, or
// the error document with its standard-error text, "Error" and the failure line.
int report_child_end(Recording &recording) {
  Child &child = recording.child;
  if (finish_child(child) < 0) {
    return -1;
  }
  Ref returncode = attr(child.process.get(), name::returncode);
  const int succeeded = returncode ? child_succeeded(child, returncode.get()) : -1;
  if (succeeded < 0) {
    return -1;
  }
  if (succeeded) {
    if (save_state(recording.self, stopped_document()) < 0 ||
        set_translated_status(recording.globals, recording.self, text::ui_success) < 0) {
      return -1;
    }
    Ref line = join_text(text::hls_succeeded, recording.destination_path);
    return line ? print_line(recording.globals, line.get()) : -1;
  }
  Ref decoded = call_method(child.error_output.get(), name::decode);
  Ref error_message = decoded ? call_method(decoded.get(), name::strip) : Ref();
  return error_message ? report_failure(recording, error_message.get(), text::hls_failed) : -1;
}

// The guarded steps: start the child, write the started document, supervise, report the end.
int run_downloader(Recording &recording) {
  if (start_child(recording) < 0 ||
      save_state(recording.self, recording_document(text::started, recording.download_id, recording.download_url,
                                                    recording.destination_path)) < 0 ||
      supervise(recording) < 0) {
    return -1;
  }
  return report_child_end(recording);
}

// The handler of an ordinary exception from the guarded steps: error document with its text,
// "Error", the line. An error raised here goes on, with the handled one as its context.
int report_exception(const Recording &recording) {
  PendingError exception;
  const Handling handling(exception.get());
  Ref message = Ref::steal(PyObject_Str(exception.get()));
  return message ? report_failure(recording, message.get(), text::hls_exception) : -1;
}

// The end of a child that still runs. It comes also after a failed closing step, whose exception
// waits meanwhile: a downloader left running would record on with no one to stop it.
int end_child(Child &child) {
  PendingError failed_step;
  if (child.process && (terminate_child(child) < 0 || finish_child(child) < 0)) {
    return -1;
  }
  if (failed_step) {
    failed_step.restore();
    return -1;
  }
  return 0;
}

// The closing steps, whatever happened before: the stopped document while the document still names
// the recording, the end of a child that still runs, the hidden screen. A pending exception goes on
// afterwards; one raised here replaces it and skips the steps after the child's end.
PyObject *close_recording(Recording &recording) {
  PendingError pending;
  const Handling handling(pending.get());
  Ref current_state = load_state(recording.self);
  const int still_named = current_state ? document_names(current_state.get(), recording.download_id) : -1;
  if (still_named > 0) {
    save_state(recording.self, stopped_document()); // a failure stays set for end_child()
  }
  if (end_child(recording.child) < 0 || hide_screen(recording.self) < 0) {
    return nullptr;
  }
  if (pending) {
    pending.restore();
    return nullptr;
  }
  Py_RETURN_NONE;
}

// download_hls_stream(self, download_url, destination_path, download_id, recording_duration)
PyObject *download_hls_stream_body(Function &function, PyObject *const *args) {
  Recording recording{Globals(function.globals), args[0], args[1], args[2], args[3], args[4], Ref(), Child()};
  const int found = downloader_exists(recording.globals);
  if (found <= 0) {
    return found < 0 ? nullptr : report_missing_downloader(recording);
  }
  recording.start_time_overall = wall_clock(recording.globals);
  if (!recording.start_time_overall) {
    return nullptr;
  }
  if (run_downloader(recording) < 0 && PyErr_ExceptionMatches(PyExc_Exception)) {
    report_exception(recording);
  }
  return close_recording(recording);
}

constexpr const char *url_parameter[] = {"url"};
constexpr const char *download_hls_stream_parameters[] = {"self", "download_url", "destination_path", "download_id",
                                                          "recording_duration"};

} // namespace

namespace callable {
FunctionSpec is_hls_stream{"is_hls_stream", "is_hls_stream", url_parameter, is_hls_stream_body};
FunctionSpec download_hls_stream{"download_hls_stream", "QRBTunecastRecord.download_hls_stream",
                                 download_hls_stream_parameters, download_hls_stream_body};
} // namespace callable

} // namespace vidarirev
