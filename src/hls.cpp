// HLS recording: is_hls_stream() tells an HLS playlist by the Content-Type of a HEAD answer, and
// download_hls_stream() records one through the external downloader, supervising it on the
// caller's thread.
//
// The downloader runs without a shell, with the null device as its standard input, so no
// character of a URL or path is ever interpreted and the child never waits for input. Each pass
// of the supervision drains the child's pipes for a tenth of a second with the interpreter lock
// released (the end of standard error is kept for the failure text, standard output is
// discarded): supervising costs next to no CPU, and a chatty child never stalls on a full pipe.
// The child runs in a process group of its own, which the ending signals reach: SIGTERM, then
// SIGKILL when a few seconds have not ended it. The downloader has no handler for SIGTERM, so a
// child that dies by the signal the recording sent has recorded what was asked for, and counts as
// a success. Nothing the downloader started outlives the recording, nor an interpreter that
// finalises (an exit, an uncaught exception, Ctrl-C): its groups are ended then. A process that
// ends without finalising (killed by a signal whose default action ends it, such as SIGTERM or
// SIGKILL, or os._exit) runs no exit handler, and its downloaders record on.
#include "callables.hpp"
#include "connections.hpp"
#include "recording.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vidarirev {
namespace {

// The probe of one is_hls_stream() call runs on a thread of its own, as `_probe()` bound to a list
// whose slots are these. The caller waits 5 s at most for its answer, whatever the server does (a
// server that drips its header a byte at a time gets round the request's own time-out, which
// bounds each read), then gives the probe up: it ends the probe's watched connections (see
// connections.hpp), so that the probe's request fails at once and its thread ends quietly.
enum class ProbeSlot : unsigned char {
  url,         // the URL asked about
  answer,      // None until the probe answers: True, False, or the exception the request raised
  connections, // the watch of the probe's request, ended when the caller gives the probe up
  count,
};

PyObject *probe_slot(PyObject *probe, ProbeSlot slot) {
  return PyList_GET_ITEM(probe, static_cast<Py_ssize_t>(slot));
}

// The probe's list for `url`: no answer yet, its connections watched.
Ref probe_context(PyObject *url) {
  Ref connections = new_connections();
  return connections ? slot_list<ProbeSlot>(url, Py_None, connections) : Ref();
}

// 1 when the final answer to `requests.head(url, allow_redirects=True, timeout=5)` has an HLS
// playlist type in its Content-Type, 0 when not, -1 with an exception set.
int names_hls_playlist(const Globals &globals, PyObject *url) {
  Ref requests = globals[name::requests];
  if (!requests) {
    return -1;
  }
  Ref head = attr(requests.get(), name::head);
  if (!head) {
    return -1;
  }
  Ref response = call_kw(head.get(), constant::kw_head_options, url, Py_True, constant::probe_timeout);
  if (!response) {
    return -1;
  }
  Ref headers = attr(response.get(), name::headers);
  if (!headers) {
    return -1;
  }
  Ref content_type = call_method(headers.get(), name::get, text::content_type, text::empty);
  if (!content_type) {
    return -1;
  }
  const int apple_type = PySequence_Contains(content_type.get(), text::hls_type_apple);
  return apple_type != 0 ? apple_type : PySequence_Contains(content_type.get(), text::hls_type_x);
}

// The probe's thread: _probe(), bound to its list (probe_context). It puts its answer, True or
// False or the exception that the request raised, into its list, and raises nothing itself: a
// probe that its caller gave up ends quietly.
PyObject *probe_body(Function &function, PyObject *const * /*args*/) {
  PyObject *probe = function.context;
  const Ref connections = Ref::borrow(probe_slot(probe, ProbeSlot::connections));
  if (connections_ended(connections.get())) {
    Py_RETURN_NONE;
  }
  const Ref url = Ref::borrow(probe_slot(probe, ProbeSlot::url));
  int found = -1;
  {
    const Watching watching(connections.get());
    found = names_hls_playlist(Globals(function.globals), url.get());
  }
  Ref answer = found < 0 ? Ref::steal(PyErr_GetRaisedException()) : Ref::borrow(found ? Py_True : Py_False);
  if (PyList_SetItem(probe, static_cast<Py_ssize_t>(ProbeSlot::answer), answer.release()) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// is_hls_stream(url): the HEAD request on the probe's thread; a request that fails in any way that
// requests reports, or that has not answered in 5 s, answers False. `requests` is read when the
// request is made and again when its exception is matched, as the Python function reads it.
PyObject *is_hls_stream_body(Function &function, PyObject *const *args) {
  const Globals globals(function.globals);
  Ref probe = probe_context(args[0]);
  if (!probe) {
    return nullptr;
  }
  Ref probe_function = make_function(callable::hls_probe, function.globals, probe.get());
  if (!probe_function) {
    return nullptr;
  }
  Ref thread = start_daemon_thread(globals, probe_function.get());
  if (!thread) {
    return nullptr;
  }
  if (!call_method(thread.get(), name::join, constant::probe_timeout)) {
    end_connections(probe_slot(probe.get(), ProbeSlot::connections)); // Ctrl-C while waiting: the probe ends too
    return nullptr;
  }
  PyObject *answer = probe_slot(probe.get(), ProbeSlot::answer);
  if (answer == Py_None) {
    end_connections(probe_slot(probe.get(), ProbeSlot::connections));
    Py_RETURN_FALSE;
  }
  if (PyBool_Check(answer)) {
    return Ref::borrow(answer).release();
  }
  const Handling handling(answer);
  Ref requests = globals[name::requests];
  Ref request_error = requests ? attr(requests.get(), name::RequestException) : Ref();
  const int caught = request_error ? exception_matches(answer, request_error.get()) : -1;
  if (caught > 0) {
    Py_RETURN_FALSE;
  }
  if (caught == 0) {
    PyErr_SetRaisedException(Ref::borrow(answer).release());
  }
  return nullptr;
}

// Process groups of the downloaders that recordings supervise. A group that is still here when
// the interpreter finalises (its recording on a daemon thread, or a host that shuts down) is ended
// then: a downloader must not record on with no one to stop it. Only the process that started a
// downloader ends it: a child made with fork() inherits the list, and its exit must not end the
// recordings of its parent. Changed only with the interpreter lock held; read at exit, when no
// other thread runs Python any more.
struct SupervisedGroup {
  pid_t group; // the downloader's pid, which is also the id of its process group
  pid_t owner; // the process that started it
};
struct SupervisedGroups {
  SupervisedGroup *entries;
  size_t count;
  size_t capacity;
  bool ended_at_exit; // the exit handler is registered
};
SupervisedGroups supervised;

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<int64_t>(now.tv_sec) * 1'000'000'000) + now.tv_nsec;
}

// Ends each group that this process supervises still: SIGTERM, then SIGKILL to what is left after
// the grace time. Runs after the interpreter has finalised: system calls only.
void end_supervised_groups() {
  const pid_t self = getpid();
  size_t count = 0;
  for (size_t i = 0; i < supervised.count; ++i) {
    if (supervised.entries[i].owner == self) {
      supervised.entries[count++] = supervised.entries[i];
    }
  }
  supervised.count = count;
  for (size_t i = 0; i < count; ++i) {
    kill(-supervised.entries[i].group, SIGTERM);
  }
  const int64_t deadline = monotonic_ns() + limit::termination_grace_ns;
  for (size_t left = count; left > 0 && monotonic_ns() < deadline;) {
    left = 0;
    for (size_t i = 0; i < count; ++i) {
      const pid_t group = supervised.entries[i].group;
      waitpid(group, nullptr, WNOHANG); // the downloader itself is this process's child
      left += kill(-group, 0) == 0 ? 1 : 0;
    }
    const timespec pause{.tv_sec = 0, .tv_nsec = limit::ending_wait_ms * 1'000'000L};
    nanosleep(&pause, nullptr);
  }
  for (size_t i = 0; i < count; ++i) {
    kill(-supervised.entries[i].group, SIGKILL);
  }
}

int supervise_group(pid_t group) {
  if (!supervised.ended_at_exit) {
    if (Py_AtExit(end_supervised_groups) < 0) {
      PyErr_SetString(PyExc_RuntimeError, message::no_exit_handler);
      return -1;
    }
    supervised.ended_at_exit = true;
  }
  if (supervised.count == supervised.capacity) {
    constexpr size_t first_capacity = 8; // recordings at once before the list first grows
    const size_t capacity = supervised.capacity == 0 ? first_capacity : 2 * supervised.capacity;
    void *entries = PyMem_RawRealloc(supervised.entries, capacity * sizeof(SupervisedGroup));
    if (!entries) {
      PyErr_NoMemory();
      return -1;
    }
    supervised.entries = static_cast<SupervisedGroup *>(entries);
    supervised.capacity = capacity;
  }
  supervised.entries[supervised.count++] = {.group = group, .owner = getpid()};
  return 0;
}

void release_group(pid_t group) {
  for (size_t i = 0; i < supervised.count; ++i) {
    if (supervised.entries[i].group == group) {
      supervised.entries[i] = supervised.entries[--supervised.count];
      return;
    }
  }
}

// The downloader's child process and what the recording has taken from it.
struct Child {
  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() { release_group(group); }

  Ref process;         // the Popen object; empty until the child has started
  pid_t group = 0;     // the child's pid, which is also the id of its process group
  int output = -1;     // descriptor of its standard output, read and discarded; -1 once it has ended
  int errors = -1;     // descriptor of its standard error; -1 once it has ended
  Ref read_buffer;     // bytearray that reads from the pipes land in, off the C stack
  Ref error_output;    // bytearray: the end of its standard error (see keep_error_output)
  int signal_sent = 0; // SIGTERM, then SIGKILL, once the recording has ended the child
  bool reaped = false; // collected, with its pipes emptied and closed
};

// One call of download_hls_stream.
struct HlsRecording : Recording {
  PyObject *download_url;
  PyObject *destination_path;
  Child child;
};

// os.path.<function>(argument), with the module global `os` read now.
Ref os_path_call(const Globals &globals, PyObject *function, PyObject *argument) {
  Ref os = globals[name::os];
  Ref path = os ? attr(os.get(), name::path) : Ref();
  return path ? call_method(path.get(), function, argument) : Ref();
}

// subprocess.<name>, with the module global `subprocess` read now.
Ref subprocess_attribute(const Globals &globals, PyObject *attribute) {
  Ref subprocess = globals[name::subprocess];
  return subprocess ? attr(subprocess.get(), attribute) : Ref();
}

// os.path.exists(hlsdl_path): 1, 0, or -1 with an exception set.
int downloader_exists(const Globals &globals) {
  return truth(os_path_call(globals, name::exists, text::downloader_path));
}

// The downloader is missing: line, label, error document, hidden screen, and the result False.
PyObject *report_missing_downloader(const HlsRecording &recording) {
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

// url = str(download_url); destination = str(destination_path)
// name = os.path.basename(destination)
// subprocess.Popen([hlsdl_path, "-f", "-b", "-o", "./-" if name == "-" else name, "--", url],
//                  cwd=os.path.dirname(destination) or None, stdin=subprocess.DEVNULL,
//                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, process_group=0)
// The options come first and "--" ends them, so that the downloader reads them alike with or
// without argument permutation and never takes a URL for an option; "-f" records over an existing
// file, where the downloader would otherwise ask on its standard input, read the null device and
// exit with status 0 having recorded nothing. The downloader gets the file's name alone, in its
// directory: it copies -o into a buffer of 256 bytes and writes a longer path's recording to a
// file of its own choosing, while a name never exceeds the file system's 255 bytes. A name of "-"
// would mean its standard output. The process group of its own lets the ending signals reach
// whatever the downloader starts.
int start_child(HlsRecording &recording) {
  const Globals &globals = recording.globals;
  Ref url = Ref::steal(PyObject_Str(recording.download_url));
  if (!url) {
    return -1;
  }
  Ref destination = Ref::steal(PyObject_Str(recording.destination_path));
  if (!destination) {
    return -1;
  }
  Ref file_name = os_path_call(globals, name::basename, destination.get());
  if (!file_name) {
    return -1;
  }
  const int dash = compare(file_name.get(), text::standard_output_name, Py_EQ);
  if (dash < 0) {
    return -1;
  }
  Ref popen = subprocess_attribute(globals, name::Popen);
  if (!popen) {
    return -1;
  }
  PyObject *output = dash ? text::file_named_dash.get() : file_name.get();
  Ref arguments = list(text::downloader_path, text::option_force, text::option_best, text::option_output, output,
                       text::end_of_options, url);
  if (!arguments) {
    return -1;
  }
  Ref directory = os_path_call(globals, name::dirname, destination.get());
  const int in_a_directory = truth(directory);
  if (in_a_directory < 0) {
    return -1;
  }
  Ref working_directory = in_a_directory ? std::move(directory) : Ref::borrow(Py_None);
  Ref null_device = subprocess_attribute(globals, name::DEVNULL);
  Ref output_pipe = null_device ? subprocess_attribute(globals, name::PIPE) : Ref();
  Ref error_pipe = output_pipe ? subprocess_attribute(globals, name::PIPE) : Ref();
  if (!error_pipe) {
    return -1;
  }
  Child &child = recording.child;
  child.process = call_kw(popen.get(), constant::kw_child_options, arguments, working_directory, null_device,
                          output_pipe, error_pipe, constant::zero);
  Ref pid = child.process ? attr(child.process.get(), name::pid) : Ref();
  const long group = pid ? PyLong_AsLong(pid.get()) : -1;
  if (group == -1 && PyErr_Occurred()) {
    return -1;
  }
  if (group <= 0) {
    PyErr_SetString(PyExc_ValueError, message::downloader_without_pid);
    return -1;
  }
  child.group = static_cast<pid_t>(group);
  if (supervise_group(child.group) < 0) {
    return -1;
  }
  child.read_buffer = Ref::steal(PyByteArray_FromStringAndSize(nullptr, limit::pipe_read_size));
  child.error_output = child.read_buffer ? Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0)) : Ref();
  if (!child.error_output || pipe_descriptor(child.process.get(), name::stdout, child.output) < 0) {
    return -1;
  }
  return pipe_descriptor(child.process.get(), name::stderr, child.errors);
}

// Appends what the child wrote to its standard error. Only the end is kept: once more than twice
// the failure text's limit has come, the front is dropped, keeping one byte more than the limit
// (it tells whether the kept end starts a line).
int keep_error_output(Child &child, const char *data, Py_ssize_t length) {
  PyObject *kept = child.error_output.get();
  const Py_ssize_t size = PyByteArray_GET_SIZE(kept);
  if (PyByteArray_Resize(kept, size + length) < 0) {
    return -1;
  }
  std::memcpy(PyByteArray_AS_STRING(kept) + size, data, static_cast<size_t>(length));
  constexpr Py_ssize_t tail = limit::error_text_size + 1;
  if (size + length <= 2 * tail) {
    return 0;
  }
  std::memmove(PyByteArray_AS_STRING(kept), PyByteArray_AS_STRING(kept) + size + length - tail, tail);
  return PyByteArray_Resize(kept, tail);
}

// The failure text's bytes: all of standard error, or, when it was longer than the limit, its last
// 64 KiB from their first line start on (from their first whole character, if they hold no line
// start), so that the text neither grows without bound nor starts with half a line.
Ref error_text_bytes(const Child &child) {
  const char *data = PyByteArray_AS_STRING(child.error_output.get());
  const Py_ssize_t size = PyByteArray_GET_SIZE(child.error_output.get());
  Py_ssize_t start = size > limit::error_text_size ? size - limit::error_text_size : 0;
  if (start > 0 && data[start - 1] != '\n') {
    const void *line_end = std::memchr(data + start, '\n', static_cast<size_t>(size - start));
    if (line_end) {
      start = static_cast<const char *>(line_end) - data + 1;
    } else {
      while (start < size && (static_cast<unsigned char>(data[start]) & 0xC0) == 0x80) {
        ++start;
      }
    }
  }
  return Ref::steal(PyBytes_FromStringAndSize(data + start, size - start));
}

// What one wait on the child's pipes found.
struct PipeRound {
  bool ready;          // a pipe had data or reached its end
  int error;           // errno of a failed poll or read, else 0
  ssize_t error_bytes; // bytes of standard error at the start of the read buffer
};

// Waits up to `timeout_ms` for the child's pipes and reads once from each that is ready: standard
// output first and for nothing, so that the buffer holds standard error's bytes at the end. A pipe
// at its end is no longer waited on. Runs without the interpreter lock.
PipeRound read_pipes(Child &child, int timeout_ms, char *buffer, size_t size) {
  pollfd pipes[2] = {};
  nfds_t count = 0;
  for (const int descriptor : {child.output, child.errors}) {
    if (descriptor >= 0) {
      pipes[count++] = {.fd = descriptor, .events = POLLIN, .revents = 0};
    }
  }
  const int polled = poll(pipes, count, timeout_ms);
  PipeRound round{.ready = polled > 0, .error = polled < 0 && errno != EINTR ? errno : 0, .error_bytes = 0};
  for (nfds_t i = 0; i < count && polled > 0; ++i) {
    if (pipes[i].revents == 0) {
      continue;
    }
    const bool error_pipe = pipes[i].fd == child.errors;
    const ssize_t length = read(pipes[i].fd, buffer, size);
    if (length == 0) {
      (error_pipe ? child.errors : child.output) = -1;
    } else if (length < 0 && errno != EINTR && errno != EAGAIN) {
      round.error = errno;
    } else if (length > 0 && error_pipe) {
      round.error_bytes = length;
    }
  }
  return round;
}

// Drains the child's pipes for `timeout_ms`, or until both have reached their end, with the
// interpreter lock released while it waits. Pending signal handlers run after each wait, unless
// `run_signal_handlers` is false. Returns 1 when a pipe was ready in the last wait, 0 when it ran
// out, -1 with an exception set.
int drain_pipes(Child &child, int timeout_ms, bool run_signal_handlers) {
  char *buffer = PyByteArray_AS_STRING(child.read_buffer.get());
  const auto size = static_cast<size_t>(PyByteArray_GET_SIZE(child.read_buffer.get()));
  const int64_t deadline = monotonic_ns() + (int64_t{timeout_ms} * 1'000'000);
  for (;;) {
    const auto remaining = static_cast<int>(std::max<int64_t>(deadline - monotonic_ns(), 0) / 1'000'000);
    const PipeRound round = without_gil([&] { return read_pipes(child, remaining, buffer, size); });
    if (round.error != 0) {
      errno = round.error;
      PyErr_SetFromErrno(PyExc_OSError);
      return -1;
    }
    if (round.error_bytes > 0 && keep_error_output(child, buffer, round.error_bytes) < 0) {
      return -1;
    }
    if (run_signal_handlers && PyErr_CheckSignals() < 0) {
      return -1;
    }
    if (!round.ready || (child.output < 0 && child.errors < 0) || monotonic_ns() >= deadline) {
      return round.ready ? 1 : 0;
    }
  }
}

// process.poll() is None: 1 while the child runs, 0 once it has ended, -1 with an exception set.
int child_running(const Child &child) {
  Ref status = call_method(child.process.get(), name::poll);
  return status ? status.get() == Py_None : -1;
}

// Whether the child has ended, found without collecting it, so that process.poll() still can. A
// child that was collected already counts as ended.
bool child_ended(const Child &child) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(child.group), &info, WEXITED | WNOHANG | WNOWAIT) < 0 || info.si_pid != 0;
}

// Sends `signal` to the child's process group: the downloader and whatever it started.
void signal_group(Child &child, int signal) {
  kill(-child.group, signal);
  child.signal_sent = signal;
}

// The ending signal, SIGTERM, unless the child has ended already.
void terminate_child(Child &child) {
  if (!child_ended(child)) {
    signal_group(child, SIGTERM);
  }
}

// Waits for the child's end while draining its pipes; SIGKILL goes to its group once the grace
// time after SIGTERM is over. An exception raised meanwhile (a second Ctrl-C, a failed read) is
// kept in `first` and ends the wait with SIGKILL at once, but the wait goes on until the child has
// ended, so the downloader never outlives the recording. Then the child is collected, and
// whatever of its group outlived it is killed.
void wait_for_end(Child &child, PendingError &first) {
  const int64_t deadline = monotonic_ns() + limit::termination_grace_ns;
  while (!child_ended(child)) {
    const bool grace_over = child.signal_sent == SIGTERM && monotonic_ns() >= deadline;
    if (child.signal_sent != SIGKILL && (first || grace_over)) {
      signal_group(child, SIGKILL);
    }
    // A child closes its pipes a moment before its end can be collected: look again soon.
    if (drain_pipes(child, limit::ending_wait_ms, !first) < 0) {
      first.keep_first();
    }
  }
  child.reaped = true;
  if (!call_method(child.process.get(), name::poll)) {
    first.keep_first();
  }
  if (kill(-child.group, 0) == 0) {
    kill(-child.group, SIGKILL);
  }
}

// The last reads of an ended child: its output is all in the pipes now, and a pipe holds no more
// than these reads take; what a process that it left behind may still write there is not waited
// for. A failed read ends them, its exception kept in `first`.
void read_last_output(Child &child, PendingError &first) {
  for (int round = 0; round < limit::final_reads && (child.output >= 0 || child.errors >= 0); ++round) {
    const int ready = drain_pipes(child, 0, false);
    if (ready < 0) {
      first.keep_first();
    }
    if (ready <= 0) {
      break;
    }
  }
  child.output = child.errors = -1;
}

// process.stdout.close(); process.stderr.close(), each also when the one before raised; an
// exception is kept in `first`.
void close_pipes(const Child &child, PendingError &first) {
  for (PyObject *stream : {name::stdout, name::stderr}) {
    Ref pipe = attr(child.process.get(), stream);
    if (!pipe || !call_method(pipe.get(), name::close)) {
      first.keep_first();
    }
  }
}

// Ends and collects the child (wait_for_end), then takes its last output and closes its pipes.
// Each step runs whatever the steps before it raised, and the first exception goes on: 0, or -1
// with that exception set.
int finish_child(Child &child) {
  if (child.reaped || child.group <= 0) {
    return 0;
  }
  PendingError first = PendingError::none();
  wait_for_end(child, first);
  read_last_output(child, first);
  close_pipes(child, first);
  if (first) {
    first.restore();
    return -1;
  }
  return 0;
}

// The end of the loop at the time limit or on a stop: termination, line, label.
int leave_supervision(HlsRecording &recording, PyObject *line, PyObject *phrase) {
  terminate_child(recording.child);
  if (print_line(recording.globals, line) < 0) {
    return -1;
  }
  return set_translated_status(recording.globals, recording.self, phrase);
}

// The supervision loop. It ends when the child has ended, at the time limit (tested when the
// elapsed time on the label is updated, at most once a second) or when the document is no longer
// this recording's started document. Each pass drains the child's pipes for a tenth of a second
// unless the child closes them, so the state document is read ten times a second at most, however
// much the child writes.
int supervise(HlsRecording &recording) {
  for (;;) {
    const int running = child_running(recording.child);
    if (running <= 0) {
      return running;
    }
    Ref elapsed = elapsed_seconds(recording);
    const int shown = elapsed ? show_elapsed_time(recording, elapsed.get(), constant::hls_progress_spacing) : -1;
    if (shown < 0) {
      return -1;
    }
    const int limit_reached = shown ? time_limit_reached(recording, elapsed.get()) : 0;
    if (limit_reached != 0) {
      return limit_reached < 0 ? -1 : leave_supervision(recording, text::hls_time_limit, text::ui_success);
    }
    const int ended = stopped_or_replaced(recording, elapsed.get());
    if (ended != 0) {
      return ended < 0 ? -1 : leave_supervision(recording, text::hls_interrupted, text::ui_stopped);
    }
    if (drain_pipes(recording.child, limit::supervision_wait_ms, true) < 0) {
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
int report_failure(const HlsRecording &recording, PyObject *message, PyObject *line_prefix) {
  if (save_state(recording.self, error_document(message)) < 0 ||
      set_translated_status(recording.globals, recording.self, text::ui_error) < 0) {
    return -1;
  }
  Ref line = join_text(line_prefix, message);
  return line ? print_line(recording.globals, line.get()) : -1;
}

// The child's end decides the outcome: the stopped document, "Success" and the success line, or
// the error document with its standard-error text, "Error" and the failure line.
int report_child_end(HlsRecording &recording) {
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
  Ref error_text = error_text_bytes(child);
  if (!error_text) {
    return -1;
  }
  Ref decoded = call_method(error_text.get(), name::decode);
  if (!decoded) {
    return -1;
  }
  Ref error_message = call_method(decoded.get(), name::strip);
  return error_message ? report_failure(recording, error_message.get(), text::hls_failed) : -1;
}

// The guarded steps (the `try` body): start the child, write the started document, supervise, report
// the end.
int run_downloader(HlsRecording &recording) {
  if (start_child(recording) < 0 ||
      save_state(recording.self, recording_document(text::started, recording.download_id, recording.download_url,
                                                    recording.destination_path)) < 0 ||
      supervise(recording) < 0) {
    return -1;
  }
  return report_child_end(recording);
}

// The handler of the guarded steps (`except Exception as e:`), for the exception that left them:
// error document with its text, "Error", the line. Returns what goes on to the closing steps:
// nothing, or the error raised here, with the handled one as its context.
PendingError report_exception(const HlsRecording &recording) {
  PendingError exception = PendingError::take();
  const Handling handling(exception.get());
  Ref message = Ref::steal(PyObject_Str(exception.get()));
  return message && report_failure(recording, message.get(), text::hls_exception) == 0 ? PendingError::none()
                                                                                       : PendingError::take();
}

// The end of a child that still runs: the ending signal, then the wait for its end.
int end_child(Child &child) {
  if (child.group <= 0) {
    return 0;
  }
  terminate_child(child);
  return finish_child(child);
}

// download_hls_stream(self, download_url, destination_path, download_id, recording_duration)
//     if not os.path.exists(hlsdl_path): report it; return False
//     start_time_overall = time.time()
//     try: start the child, "started", supervise, its end decides   (run_downloader)
//     except Exception as e: the error document                      (report_exception)
//     finally: "stopped" while still named, end the child, hide      (closing_steps)
PyObject *download_hls_stream_body(Function &function, PyObject *const *args) {
  HlsRecording recording{{Globals(function.globals), args[0], args[3], args[4]}, args[1], args[2], Child()};
  const int found = downloader_exists(recording.globals);
  if (found <= 0) {
    return found < 0 ? nullptr : report_missing_downloader(recording);
  }
  recording.start_time_overall = wall_clock(recording.globals);
  if (!recording.start_time_overall) {
    return nullptr;
  }
  PendingError escaping = PendingError::none();
  if (run_downloader(recording) < 0) {
    escaping = PyErr_ExceptionMatches(PyExc_Exception) ? report_exception(recording) : PendingError::take();
  }
  return closing_steps(
      recording, std::move(escaping), [&recording] { return save_state(recording.self, stopped_document()); },
      [&recording] { return end_child(recording.child); }, [] { return 0; });
}

constexpr const char *url_parameter[] = {"url"};
constexpr const char *download_hls_stream_parameters[] = {"self", "download_url", "destination_path", "download_id",
                                                          "recording_duration"};

} // namespace

namespace callable {
FunctionSpec is_hls_stream{"is_hls_stream", "is_hls_stream", Binding::module_function, url_parameter,
                           is_hls_stream_body};
FunctionSpec hls_probe{"_probe", "is_hls_stream.<locals>._probe", probe_body};
FunctionSpec download_hls_stream{"download_hls_stream", "QRBTunecastRecord.download_hls_stream", Binding::method,
                                 download_hls_stream_parameters, download_hls_stream_body};
} // namespace callable

} // namespace vidarirev
