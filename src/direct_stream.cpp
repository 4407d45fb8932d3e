// Direct-stream recording: record() and the worker that downloads the stream into a file.
//
// The worker writes each chunk the moment it arrives and never pauses: the body iterator blocks
// until data comes, so a live stream paces the recording by itself and a fast one is never read
// more slowly than the server sends it. The state document is read on the first chunk and then at
// most every 0.1 s of elapsed time, so a stop or a newer recording is noticed within about 0.1 s
// of data flowing without a file read per chunk.
//
// Until its station answers, the worker has no pass at which to notice a stop, and a station that
// drips its header a byte at a time gets round the request's time-out, which bounds each read. So
// the request runs with its connections watched (connections.hpp), under a name that record()
// gives the watch before the state document names the recording: stop() ends them, and the
// worker ends as a stopped one.
#include "callables.hpp"
#include "connections.hpp"
#include "recording.hpp"

namespace vidarirev {
namespace {

// The worker of one recording is `_download_stream()` bound to a tuple whose slots are these: the
// arguments of record() in its parameter order, then the recording's identifier and the watch of
// its request's connections.
enum class WorkerSlot : unsigned char {
  self,
  download_url,
  destination_path,
  recording_duration,
  station_name,
  download_id,
  connections,
  count,
};

// The worker's context: record()'s arguments, as its body binds them, the identifier and the watch.
Ref worker_context(PyObject *const *record_arguments, PyObject *download_id, PyObject *connections) {
  return slot_tuple<WorkerSlot>(record_arguments[0], record_arguments[1], record_arguments[2], record_arguments[3],
                                record_arguments[4], download_id, connections);
}

PyObject *worker_slot(PyObject *context, WorkerSlot slot) {
  return PyTuple_GET_ITEM(context, static_cast<Py_ssize_t>(slot));
}

// One run of the worker: its recording context (borrowed from the worker's context tuple) and the
// working values that outlive a step.
struct DirectRecording : Recording {
  PyObject *download_url;
  PyObject *destination_path;
  PyObject *station_name;
  PyObject *connections;                    // the watch of the request's connections
  Ref error_message = Ref::borrow(Py_None); // the failure text, or None
};

// What the chunk loop works on: the response and the destination file.
struct ChunkLoop {
  PyObject *response;
  PyObject *file;
};

// How a pass of the chunk loop ends: on to the next chunk, out of the loop, or out of the loop
// with an exception set.
enum class Pass : unsigned char { next, leave, failed };

Pass leave_unless_failed(int result) {
  return result < 0 ? Pass::failed : Pass::leave;
}

// print(f"{_PLUGIN_NAME}{literal}{value}"), without the value when it is null.
int log_line(const DirectRecording &recording, PyObject *literal, PyObject *value = nullptr) {
  Ref plugin_name = recording.globals[name::plugin_name];
  if (!plugin_name) {
    return -1;
  }
  Ref line = value ? join_text(plugin_name, literal, value) : join_text(plugin_name, literal);
  return line ? print_line(recording.globals, line.get()) : -1;
}

// The log line of an exit, then its translated phrase on the label.
int announce(const DirectRecording &recording, PyObject *literal, PyObject *phrase) {
  return log_line(recording, literal) < 0 ? -1 : set_translated_status(recording.globals, recording.self, phrase);
}

// f"{_(first_phrase)}\n{_(second_phrase)}:\n\n{{{value!r}}}"
Ref failure_text(const Globals &globals, PyObject *first_phrase, PyObject *second_phrase, PyObject *value) {
  Ref first = translate(globals, first_phrase);
  if (!first) {
    return {};
  }
  Ref second = translate(globals, second_phrase);
  if (!second) {
    return {};
  }
  Ref shown = Ref::steal(PyObject_Repr(value));
  if (!shown) {
    return {};
  }
  return join_text(first, text::line_feed, second, text::failure_value_open, shown, text::failure_value_close);
}

// error_message = text, then the failure line, then _("Error") on the label where the exit shows it.
int fail(DirectRecording &recording, Ref text, bool show_error) {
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
Pass write_chunk(DirectRecording &recording, const ChunkLoop &loop, PyObject *chunk) {
  if (call_method(loop.file, name::write, chunk)) {
    return Pass::next;
  }
  PendingError failure = PendingError::take();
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
Pass closed_stream(DirectRecording &recording, const ChunkLoop &loop) {
  const int complete = body_complete(loop.response);
  if (complete) {
    return complete < 0 ? Pass::failed : Pass::leave;
  }
  return leave_unless_failed(fail(recording, translate(recording.globals, text::ui_connection_lost), true));
}

// One pass of the chunk loop, for the chunk in hand. The chunk is written before anything else
// can end the pass, so that every byte received is in the file.
Pass chunk_pass(DirectRecording &recording, const ChunkLoop &loop, PyObject *chunk) {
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
  Ref elapsed = elapsed_seconds(recording);
  if (!elapsed) {
    return Pass::failed;
  }
  if (const int stopped = stopped_or_replaced(recording, elapsed.get(), constant::state_read_spacing); stopped) {
    return stopped < 0 ? Pass::failed : leave_unless_failed(announce(recording, text::log_stopped, text::ui_stopped));
  }
  if (show_elapsed_time(recording, elapsed.get(), constant::progress_spacing) < 0) {
    return Pass::failed;
  }
  if (const int limit = time_limit_reached(recording, elapsed.get()); limit) {
    return limit < 0 ? Pass::failed : leave_unless_failed(announce(recording, text::log_time_limit, text::ui_success));
  }
  return Pass::next;
}

// for chunk in response.iter_content(chunk_size=8192), until a pass leaves the loop or the body
// runs out. 0, or -1 with an exception set.
int chunk_loop(DirectRecording &recording, PyObject *response, PyObject *file) {
  Ref iter_content = attr(response, name::iter_content);
  Ref content = iter_content ? call_kw(iter_content.get(), constant::kw_chunk_size, constant::chunk_size) : Ref();
  Ref chunks = content ? Ref::steal(PyObject_GetIter(content.get())) : Ref();
  if (!chunks) {
    return -1;
  }
  const ChunkLoop loop{.response = response, .file = file};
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
int record_response(DirectRecording &recording, PyObject *response) {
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
  if (!opened) {
    return -1;
  }
  return with_block(opened.get(), [&](PyObject *file) { return chunk_loop(recording, response, file); });
}

// After the response is closed, a status other than 200 fails a recording that nothing else has
// failed, if its stream still reads as open.
int status_test(DirectRecording &recording, PyObject *response) {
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

// requests.get(download_url, stream=True, timeout=timeout), with the recording's connections
// watched. The watch's name is dropped once the call returns: from then on the worker notices a
// stop by itself.
Ref request_stream(const DirectRecording &recording, PyObject *get, PyObject *timeout) {
  Ref response;
  {
    const Watching watching(recording.connections);
    response = call_kw(get, constant::kw_stream_timeout, recording.download_url, Py_True, timeout);
  }
  forget_connections(recording.connections);
  return response;
}

// The request has failed. When a stop ended its connections, its failure (of the Exception family)
// is the stop's doing: as an `except Exception:` clause, with the failure being handled, the worker
// ends as one that finds the stop on its answer does, with the log line and "Stopped", and 0 is
// returned. Else -1, with the failure going on.
int stopped_while_connecting(const DirectRecording &recording) {
  if (!connections_ended(recording.connections) || !PyErr_ExceptionMatches(PyExc_Exception)) {
    return -1;
  }
  const PendingError failure = PendingError::take();
  const Handling handling(failure.get());
  return announce(recording, text::log_stopped, text::ui_stopped);
}

// The guarded steps (the `try` body): the request, which a stop may end, then the response's scope
// and the status test. -1 with the exception that left them.
int guarded_steps(DirectRecording &recording) {
  Ref timeout = request_timeout(recording.globals);
  if (!timeout) {
    return -1;
  }
  Ref requests = recording.globals[name::requests];
  if (!requests) {
    return -1;
  }
  Ref get = attr(requests.get(), name::get);
  if (!get) {
    return -1;
  }
  Ref request = request_stream(recording, get.get(), timeout.get());
  if (!request) {
    return stopped_while_connecting(recording);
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

// The handlers of the guarded steps (`except requests.exceptions.RequestException as e:` then
// `except Exception as e:`), for the exception that left them. Returns what goes on to the closing
// steps: nothing when a handler took the exception, else the exception that none applies to, or
// the one a handler raised (with the handled one as its context).
PendingError handle_failure(DirectRecording &recording) {
  PendingError failure = PendingError::take();
  const Handling handling(failure.get());
  Ref requests = recording.globals[name::requests];
  if (!requests) {
    return PendingError::take();
  }
  Ref exceptions = attr(requests.get(), name::exceptions);
  if (!exceptions) {
    return PendingError::take();
  }
  Ref request_exception = attr(exceptions.get(), name::RequestException);
  if (!request_exception) {
    return PendingError::take();
  }
  const int http_error = exception_matches(failure.get(), request_exception.get());
  if (http_error < 0) {
    return PendingError::take();
  }
  if (!http_error && !PyErr_GivenExceptionMatches(failure.get(), PyExc_Exception)) {
    return failure;
  }
  PyObject *phrase = http_error ? text::ui_request_failed : text::ui_unexpected;
  return fail(recording, failure_text(recording.globals, phrase, text::ui_server_response, failure.get()), true) < 0
             ? PendingError::take()
             : PendingError::none();
}

// The final document while the document still names this recording: the error document with the
// failure text, else the stopped document, each with its log line and label.
int final_document(DirectRecording &recording) {
  const int failed = PyObject_IsTrue(recording.error_message.get());
  if (failed < 0) {
    return -1;
  }
  PyObject *failure = failed ? recording.error_message.get() : nullptr;
  Ref state = failed ? error_document(failure) : stopped_document();
  if (!state || log_line(recording, failed ? text::log_finished_with_error : text::log_finished, failure) < 0 ||
      set_translated_status(recording.globals, recording.self, failed ? text::ui_error : text::ui_saved) < 0) {
    return -1;
  }
  return save_state(recording.self, state);
}

// _download_stream(): the worker of one recording, bound to its context (worker_context).
//     log the start; start_time_overall = time.time()
//     try: the request, the chunk loop, the status test       (guarded_steps)
//     except ...: the failure text                             (handle_failure)
//     finally: the final document, the last log line, hide    (closing_steps)
PyObject *download_stream_body(Function &function, PyObject *const * /*args*/) {
  // The worker function, and with it its context, lives while it is called.
  const auto value = [&function](WorkerSlot slot) { return worker_slot(function.context, slot); };
  DirectRecording recording{{Globals(function.globals), value(WorkerSlot::self), value(WorkerSlot::download_id),
                             value(WorkerSlot::recording_duration)},
                            value(WorkerSlot::download_url),
                            value(WorkerSlot::destination_path),
                            value(WorkerSlot::station_name),
                            value(WorkerSlot::connections)};
  const Named named(recording.connections); // also when the worker ends before its request
  if (log_line(recording, text::log_recording_url, recording.download_url) < 0) {
    return nullptr;
  }
  recording.start_time_overall = wall_clock(recording.globals);
  if (!recording.start_time_overall) {
    return nullptr;
  }
  PendingError escaping = guarded_steps(recording) < 0 ? handle_failure(recording) : PendingError::none();
  return closing_steps(
      recording, std::move(escaping), [&recording] { return final_document(recording); }, [] { return 0; },
      [&recording] { return log_line(recording, text::log_recorded_to, recording.destination_path); });
}

// threading.Thread(target=_download_stream, daemon=True).start(), with a worker bound to this
// recording's context.
int start_worker(const Function &function, PyObject *const *args, PyObject *download_id, PyObject *connections) {
  Ref context = worker_context(args, download_id, connections);
  Ref worker = context ? make_function(callable::download_stream, function.globals, context.get()) : Ref();
  return worker && start_daemon_thread(Globals(function.globals), worker.get()) ? 0 : -1;
}

// record(self, download_url, destination_path, recording_duration=0, station_name="Tunecast-QRB")
PyObject *record_body(Function &function, PyObject *const *args) {
  PyObject *self = args[0];
  const Globals globals(function.globals);
  const int active = truth(call_method(self, name::is_downloading));
  if (active < 0) {
    return nullptr;
  }
  if (active) {
    if (set_translated_status(globals, self, text::ui_in_progress) < 0) {
      return nullptr;
    }
    Py_RETURN_NONE;
  }
  Ref uuid = globals[name::uuid];
  Ref identifier = uuid ? call_method(uuid.get(), name::uuid4) : Ref();
  Ref download_id = identifier ? Ref::steal(PyObject_Str(identifier.get())) : Ref();
  if (!download_id) {
    return nullptr;
  }
  // Named before the document names the recording: a stop that reads the document finds the watch,
  // however soon it comes. The worker drops the name; a worker that does not start leaves it here.
  Ref connections = new_connections();
  if (!connections || name_connections(connections.get(), download_id.get()) < 0) {
    return nullptr;
  }
  if (save_state(self, recording_document(text::initializing, download_id.get(), args[1], args[4])) < 0 ||
      !call_method(self, name::show) || PyObject_SetAttr(self, name::Shown, Py_True) < 0 ||
      set_translated_status(globals, self, text::ui_starting) < 0 ||
      start_worker(function, args, download_id.get(), connections.get()) < 0) {
    forget_connections(connections.get());
    return nullptr;
  }
  return download_id.release();
}

constexpr const char *record_parameters[] = {"self", "download_url", "destination_path", "recording_duration",
                                             "station_name"};
constexpr const Kept *record_defaults[] = {&constant::zero, &text::default_station_name};
static_assert(std::size(record_parameters) + 2 == static_cast<size_t>(WorkerSlot::count),
              "the worker's context holds record()'s arguments, the identifier and the watch");

} // namespace

namespace callable {
FunctionSpec record{"record",   "QRBTunecastRecord.record", Binding::method, record_parameters, record_defaults,
                    record_body};
FunctionSpec download_stream{"_download_stream", "QRBTunecastRecord.record.<locals>._download_stream",
                             download_stream_body};
} // namespace callable

} // namespace vidarirev
