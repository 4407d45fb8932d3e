// Direct-stream recording: record() and the worker that downloads the stream into a file.
//
// The worker writes each chunk the moment it arrives and never pauses: the body iterator blocks
// until data comes, so a live stream paces the recording by itself and a fast one is never read
// more slowly than the server sends it. The state document is read on the first chunk and then at
// most every 0.1 s of elapsed time, so a stop or a newer recording is noticed within about 0.1 s
// of data flowing without a file read per chunk.
#include "callables.hpp"
#include "screen.hpp"

namespace vidarirev {
namespace {

// One run of the worker: its recording context (borrowed from the worker's context tuple) and the
// working values that outlive a step.
struct Recording {
  Globals globals;
  PyObject *self;
  PyObject *download_url;
  PyObject *destination_path;
  PyObject *recording_duration;
  PyObject *station_name;
  PyObject *download_id;
  Ref start_time_overall;
  Ref last_update_time = Ref::borrow(constant::zero); // elapsed seconds at the last progress text
  Ref error_message = Ref::borrow(Py_None);           // the failure text, or None
};

// What the chunk loop keeps from one pass to the next.
struct ChunkLoop {
  PyObject *response;
  PyObject *file;
  Ref write;           // file.write, looked up at the first write
  Ref last_state_read; // elapsed seconds at the last state document read; empty before the first
};

// How a pass of the chunk loop ends: on to the next chunk, out of the loop, or out of the loop
// with an exception set.
enum class Pass : unsigned char { next, leave, failed };

Pass leave_unless_failed(int result) {
  return result < 0 ? Pass::failed : Pass::leave;
}

// print(f"{_PLUGIN_NAME}{literal}{value}"), without the value when it is null.
int log_line(const Recording &recording, PyObject *literal, PyObject *value = nullptr) {
  Ref plugin_name = recording.globals[name::plugin_name];
  if (!plugin_name) {
    return -1;
  }
  Ref line = value ? join_text(plugin_name, literal, value) : join_text(plugin_name, literal);
  return line ? print_line(recording.globals, line.get()) : -1;
}

// The log line of an exit, then its translated phrase on the label.
int announce(const Recording &recording, PyObject *literal, PyObject *phrase) {
  return log_line(recording, literal) < 0 ? -1 : set_translated_status(recording.globals, recording.self, phrase);
}

// f"{_(first_phrase)}\n{_(second_phrase)}:\n\n{{{value!r}}}"
Ref failure_text(const Globals &globals, PyObject *first_phrase, PyObject *second_phrase, PyObject *value) {
  Ref first = translate(globals, first_phrase);
  Ref second = first ? translate(globals, second_phrase) : Ref();
  Ref shown = second ? Ref::steal(PyObject_Repr(value)) : Ref();
  return shown ? join_text(first, text::line_feed, second, text::failure_value_open, shown, text::failure_value_close)
               : Ref();
}

// error_message = text, then the failure line, then _("Error") on the label where the exit shows it.
int fail(Recording &recording, Ref text, bool show_error) {
  if (!text) {
    return -1;
  }
  recording.error_message = std::move(text);
  if (log_line(recording, text::log_failure, recording.error_message.get()) < 0) {
    return -1;
  }
  return show_error ? set_translated_status(recording.globals, recording.self, text::ui_error) : 0;
}

// response.raw.closed, read afresh: 1, 0, or -1 with an exception set.
int stream_closed(PyObject *response) {
  Ref raw = attr(response, name::raw_);
  return raw ? truth(attr(raw.get(), name::closed)) : -1;
}

// The response has received all of its declared length: response.raw.length_remaining == 0. A raw
// stream without that attribute is one of unknown length.
int body_complete(PyObject *response) {
  Ref raw = attr(response, name::raw_);
  Ref remaining = raw ? optional_attr(raw.get(), name::length_remaining) : Ref();
  if (!remaining) {
    return PyErr_Occurred() ? -1 : 0;
  }
  return compare(remaining.get(), constant::zero, Py_EQ);
}

// f.write(chunk); a write that raises an Exception is the write-failed exit.
Pass write_chunk(Recording &recording, ChunkLoop &loop, PyObject *chunk) {
  if (!loop.write) {
    loop.write = attr(loop.file, name::write);
  }
  if (loop.write && call(loop.write.get(), chunk)) {
    return Pass::next;
  }
  PendingError failure;
  if (!PyErr_GivenExceptionMatches(failure.get(), PyExc_Exception)) {
    failure.restore();
    return Pass::failed;
  }
  const Handling handling(failure.get());
  return leave_unless_failed(
      fail(recording, failure_text(recording.globals, text::ui_write_failed, text::ui_status, failure.get()), false));
}

// The stream read as closed at the top of the pass, and its chunk in hand is written: the body of
// declared length is complete and has run out, or else the connection was lost.
Pass closed_stream(Recording &recording, const ChunkLoop &loop) {
  const int complete = body_complete(loop.response);
  if (complete) {
    return complete < 0 ? Pass::failed : Pass::leave;
  }
  return leave_unless_failed(fail(recording, translate(recording.globals, text::ui_connection_lost), true));
}

// Whether the state document is due for a read: on the first chunk, then once 0.1 s of elapsed
// time has passed since the last read.
int state_read_due(const ChunkLoop &loop, PyObject *elapsed) {
  if (!loop.last_state_read) {
    return 1;
  }
  Ref since = Ref::steal(PyNumber_Subtract(elapsed, loop.last_state_read.get()));
  return since ? compare(since.get(), constant::state_read_spacing, Py_GE) : -1;
}

// The recording goes on only while the document is its own started document.
// 1 when it was stopped or replaced, 0 when it goes on, -1 with an exception set.
int stopped_or_replaced(Recording &recording, ChunkLoop &loop, PyObject *elapsed) {
  const int due = state_read_due(loop, elapsed);
  if (due <= 0) {
    return due;
  }
  loop.last_state_read = Ref::borrow(elapsed);
  Ref current_state = load_state(recording.self);
  return current_state ? recording_ended(current_state.get(), text::started, recording.download_id) : -1;
}

// The progress text, at most every 0.5 s of elapsed time.
int show_progress(Recording &recording, PyObject *elapsed) {
  Ref since = Ref::steal(PyNumber_Subtract(elapsed, recording.last_update_time.get()));
  const int due = since ? compare(since.get(), constant::progress_spacing, Py_GE) : -1;
  if (due <= 0) {
    return due;
  }
  Ref time_str = elapsed_text(elapsed);
  if (!time_str || set_status(recording.self, time_str.get()) < 0) {
    return -1;
  }
  recording.last_update_time = Ref::borrow(elapsed);
  return 0;
}

// One pass of the chunk loop, for the chunk in hand. The chunk is written before anything else
// can end the pass, so that every byte received is in the file.
Pass chunk_pass(Recording &recording, ChunkLoop &loop, PyObject *chunk) {
  const int closed = stream_closed(loop.response);
  const int has_data = closed < 0 ? -1 : PyObject_IsTrue(chunk);
  if (has_data < 0) {
    return Pass::failed;
  }
  if (has_data) {
    if (const Pass written = write_chunk(recording, loop, chunk); written != Pass::next) {
      return written;
    }
  }
  if (closed) {
    return closed_stream(recording, loop);
  }
  // An empty chunk from an open stream ends a recording without time limit: the stream is over.
  if (!has_data) {
    if (const int over = compare(recording.recording_duration, constant::zero, Py_EQ); over) {
      return over < 0 ? Pass::failed
                      : leave_unless_failed(announce(recording, text::log_stream_over, text::ui_success));
    }
  }
  Ref now = wall_clock(recording.globals);
  Ref elapsed = now ? Ref::steal(PyNumber_Subtract(now.get(), recording.start_time_overall.get())) : Ref();
  if (!elapsed) {
    return Pass::failed;
  }
  if (const int stopped = stopped_or_replaced(recording, loop, elapsed.get()); stopped) {
    return stopped < 0 ? Pass::failed : leave_unless_failed(announce(recording, text::log_stopped, text::ui_stopped));
  }
  if (show_progress(recording, elapsed.get()) < 0) {
    return Pass::failed;
  }
  if (const int limit = time_limit_reached(recording.recording_duration, elapsed.get()); limit) {
    return limit < 0 ? Pass::failed : leave_unless_failed(announce(recording, text::log_time_limit, text::ui_success));
  }
  return Pass::next;
}

// for chunk in response.iter_content(chunk_size=8192), until a pass leaves the loop or the body
// runs out. 0, or -1 with an exception set.
int chunk_loop(Recording &recording, PyObject *response, PyObject *file) {
  Ref iter_content = attr(response, name::iter_content);
  Ref content = iter_content ? call_kw(iter_content.get(), constant::kw_chunk_size, constant::chunk_size) : Ref();
  Ref chunks = content ? Ref::steal(PyObject_GetIter(content.get())) : Ref();
  if (!chunks) {
    return -1;
  }
  ChunkLoop loop{response, file, {}, {}};
  while (Ref chunk = Ref::steal(PyIter_Next(chunks.get()))) {
    if (const Pass pass = chunk_pass(recording, loop, chunk.get()); pass != Pass::next) {
      return pass == Pass::failed ? -1 : 0;
    }
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Inside the response's scope: the status check, the started document, then the chunk loop inside
// the destination file's scope, which closes the file before the response. A recording stopped or
// replaced while it waited for the answer ends here as one stopped in the chunk loop does, before
// it writes "started" or makes a file.
int record_response(Recording &recording, PyObject *response) {
  if (!call_method(response, name::raise_for_status)) {
    return -1;
  }
  Ref current_state = load_state(recording.self);
  const int ended =
      current_state ? recording_ended(current_state.get(), text::initializing, recording.download_id) : -1;
  if (ended != 0) {
    return ended < 0 ? -1 : announce(recording, text::log_stopped, text::ui_stopped);
  }
  if (save_state(recording.self, recording_document(text::started, recording.download_id, recording.download_url,
                                                    recording.station_name)) < 0) {
    return -1;
  }
  Ref opened = open_file(recording.globals, recording.destination_path, text::mode_write_binary);
  return opened ? with_block(opened.get(), [&](PyObject *file) { return chunk_loop(recording, response, file); }) : -1;
}

// After the response is closed, a status other than 200 fails a recording that nothing else has
// failed, if its stream still reads as open.
int status_test(Recording &recording, PyObject *response) {
  Ref status = attr(response, name::status_code);
  const int bad_status = status ? compare(status.get(), constant::status_ok, Py_NE) : -1;
  if (bad_status <= 0 || recording.error_message.get() != Py_None) {
    return bad_status < 0 ? -1 : 0;
  }
  const int closed = stream_closed(response);
  if (closed) {
    return closed < 0 ? -1 : 0;
  }
  return fail(recording, failure_text(recording.globals, text::ui_bad_status, text::ui_server_response, status.get()),
              true);
}

// int(config.plugins.tunecastqrb.SmallTimeout.value)
Ref request_timeout(const Globals &globals) {
  Ref node = globals[name::config];
  for (PyObject *step : {name::plugins, name::tunecastqrb, name::SmallTimeout, name::value}) {
    node = node ? attr(node.get(), step) : Ref();
  }
  return node ? Ref::steal(PyNumber_Long(node.get())) : Ref();
}

// The guarded steps: the request in the response's scope, then the status test. -1 with the
// exception that left them.
int guarded_steps(Recording &recording) {
  Ref timeout = request_timeout(recording.globals);
  Ref requests = timeout ? recording.globals[name::requests] : Ref();
  Ref get = requests ? attr(requests.get(), name::get) : Ref();
  Ref request = get ? call_kw(get.get(), constant::kw_stream_timeout, recording.download_url, Py_True, timeout) : Ref();
  if (!request) {
    return -1;
  }
  Ref response;
  if (with_block(request.get(), [&](PyObject *entered) {
        response = Ref::borrow(entered);
        return record_response(recording, entered);
      }) < 0) {
    return -1;
  }
  return status_test(recording, response.get());
}

// The handlers of the guarded steps: an error of the HTTP package, then any other Exception. 0 when
// handled; -1 with an exception set when none applies or a handler fails.
int handle_failure(Recording &recording) {
  PendingError failure;
  const Handling handling(failure.get());
  Ref requests = recording.globals[name::requests];
  Ref exceptions = requests ? attr(requests.get(), name::exceptions) : Ref();
  Ref request_exception = exceptions ? attr(exceptions.get(), name::RequestException) : Ref();
  const int http_error = request_exception ? exception_matches(failure.get(), request_exception.get()) : -1;
  if (http_error < 0) {
    return -1;
  }
  if (!http_error && !PyErr_GivenExceptionMatches(failure.get(), PyExc_Exception)) {
    failure.restore();
    return -1;
  }
  PyObject *phrase = http_error ? text::ui_request_failed : text::ui_unexpected;
  return fail(recording, failure_text(recording.globals, phrase, text::ui_server_response, failure.get()), true);
}

// The final steps, on every path out of the guarded ones: the final document while the document
// still names this recording, the last log line, and the screen hidden. An exception that is on
// its way out goes on afterwards.
PyObject *finish(Recording &recording) {
  PendingError pending;
  const Handling handling(pending.get());
  Ref current_state = load_state(recording.self);
  const int own = current_state ? document_names(current_state.get(), recording.download_id) : -1;
  if (own < 0) {
    return nullptr;
  }
  if (own) {
    const int failed = PyObject_IsTrue(recording.error_message.get());
    if (failed < 0) {
      return nullptr;
    }
    PyObject *failure = failed ? recording.error_message.get() : nullptr;
    Ref state = failed ? error_document(failure) : stopped_document();
    if (!state || log_line(recording, failed ? text::log_finished_with_error : text::log_finished, failure) < 0 ||
        set_translated_status(recording.globals, recording.self, failed ? text::ui_error : text::ui_saved) < 0 ||
        save_state(recording.self, state) < 0) {
      return nullptr;
    }
  }
  if (log_line(recording, text::log_recorded_to, recording.destination_path) < 0 || hide_screen(recording.self) < 0) {
    return nullptr;
  }
  if (pending) {
    pending.restore();
    return nullptr;
  }
  Py_RETURN_NONE;
}

// _download_stream(): the worker of one recording, bound to its context
// (self, download_url, destination_path, recording_duration, station_name, download_id).
PyObject *download_stream_body(Function &function, PyObject *const * /*args*/) {
  if (function.context == nullptr || !PyTuple_Check(function.context) || PyTuple_GET_SIZE(function.context) != 6) {
    PyErr_SetString(PyExc_SystemError, "_download_stream() has no recording context");
    return nullptr;
  }
  const Ref context = Ref::borrow(function.context);
  const auto value = [&context](Py_ssize_t index) { return PyTuple_GET_ITEM(context.get(), index); };
  Recording recording{Globals(function.globals), value(0), value(1), value(2), value(3), value(4), value(5), {}};
  if (log_line(recording, text::log_recording_url, recording.download_url) < 0) {
    return nullptr;
  }
  recording.start_time_overall = wall_clock(recording.globals);
  if (!recording.start_time_overall) {
    return nullptr;
  }
  if (guarded_steps(recording) < 0) {
    handle_failure(recording); // an exception that is not handled stays set for finish()
  }
  return finish(recording);
}

// threading.Thread(target=_download_stream, daemon=True).start(), with a worker bound to this
// recording's context.
int start_worker(const Function &function, PyObject *const *args, PyObject *download_id) {
  Ref context = tuple(args[0], args[1], args[2], args[3], args[4], download_id);
  Ref worker = context ? make_function(callable::download_stream, function.globals, Py_None, context.get()) : Ref();
  return worker && start_daemon_thread(Globals(function.globals), worker.get()) ? 0 : -1;
}

// record(self, download_url, destination_path, recording_duration=0, station_name="Tunecast-QRB")
PyObject *record_body(Function &function, PyObject *const *args) {
  PyObject *self = args[0];
  const Globals globals(function.globals);
  const int active = truth(call_method(self, name::is_downloading));
  if (active) {
    return active < 0 || set_translated_status(globals, self, text::ui_in_progress) < 0 ? nullptr : Py_NewRef(Py_None);
  }
  Ref uuid = globals[name::uuid];
  Ref identifier = uuid ? call_method(uuid.get(), name::uuid4) : Ref();
  Ref download_id = identifier ? Ref::steal(PyObject_Str(identifier.get())) : Ref();
  if (!download_id ||
      save_state(self, recording_document(text::initializing, download_id.get(), args[1], args[4])) < 0 ||
      !call_method(self, name::show) || PyObject_SetAttr(self, name::Shown, Py_True) < 0 ||
      set_translated_status(globals, self, text::ui_starting) < 0 ||
      start_worker(function, args, download_id.get()) < 0) {
    return nullptr;
  }
  return download_id.release();
}

constexpr const char *record_parameters[] = {"self", "download_url", "destination_path", "recording_duration",
                                             "station_name"};

} // namespace

namespace callable {
FunctionSpec record{"record", "QRBTunecastRecord.record", record_parameters, record_body};
FunctionSpec download_stream{
    "_download_stream", "QRBTunecastRecord.record.<locals>._download_stream", {}, download_stream_body};
} // namespace callable

} // namespace vidarirev
