// The recording state document: its shapes, load_state and save_state.
//
// save_state never rewrites the file in place. It writes the whole document to a new file in the
// same directory, flushes it to the disk and renames it over the old one, so that a reader sees
// the old or the new document and never a part of one, and a crash or a power cut during a write
// leaves the previous document intact.
#include "callables.hpp"
#include "screen.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vidarirev {

Ref recording_document(PyObject *state, PyObject *download_id, PyObject *url, PyObject *filename) {
  Ref document = Ref::steal(PyDict_New());
  if (!document) {
    return {};
  }
  const std::pair<PyObject *, PyObject *> members[] = {{name::state, state},
                                                       {name::download_id, download_id},
                                                       {name::url, url},
                                                       {name::filename, filename},
                                                       {name::error_message, Py_None}};
  for (const auto &[key, value] : members) {
    if (PyDict_SetItem(document.get(), key, value) < 0) {
      return {};
    }
  }
  return document;
}

Ref stopped_document() {
  return recording_document(text::stopped, Py_None, Py_None, Py_None);
}

Ref error_document(PyObject *error_message) {
  Ref document = recording_document(text::error, Py_None, Py_None, Py_None);
  if (document && PyDict_SetItem(document.get(), name::error_message, error_message) < 0) {
    return {};
  }
  return document;
}

Ref load_state(PyObject *screen) {
  return call_method(screen, name::load_state);
}

int save_state(PyObject *screen, const Ref &document) {
  return document && call_method(screen, name::save_state, document) ? 0 : -1;
}

int recording_ended(PyObject *document, PyObject *download_id) {
  Ref state = Ref::steal(PyObject_GetItem(document, name::state));
  const int not_started = state ? compare(state.get(), text::started, Py_NE) : -1;
  if (not_started != 0) {
    return not_started;
  }
  Ref owner = call_method(document, name::get, name::download_id);
  return owner ? compare(owner.get(), download_id, Py_NE) : -1;
}

int document_names(PyObject *document, PyObject *download_id) {
  Ref owner = call_method(document, name::get, name::download_id);
  return owner ? compare(owner.get(), download_id, Py_EQ) : -1;
}

namespace {

using PathBuffer = char[PATH_MAX];

int set_path_error(const char *path) {
  Ref filename = Ref::steal(PyUnicode_DecodeFSDefault(path));
  if (filename) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
  }
  return -1;
}

// Puts `length` bytes of `source` into `buffer` from `offset` on, terminated; false if too long.
bool put(PathBuffer &buffer, size_t offset, const char *source, size_t length) {
  if (offset + length >= sizeof buffer) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(buffer + offset, source, length);
  buffer[offset + length] = '\0';
  return true;
}

// The file that a write of `path` must replace: `path` itself, or the end of the chain of symbolic
// links that starts there (which need not exist yet).
int resolve_links(const char *path, PathBuffer &resolved) {
  if (!put(resolved, 0, path, std::strlen(path))) {
    return set_path_error(path);
  }
  for (int depth = 0; depth < 40; ++depth) {
    // readlink fails for anything but a link, a missing file included: the chain ends there, and
    // any other fault shows up when the file is written.
    PathBuffer link;
    const ssize_t length = readlink(resolved, link, sizeof link);
    if (length < 0) {
      return 0;
    }
    // A relative link is read from the directory that holds it.
    const char *slash = std::strrchr(resolved, '/');
    const size_t directory_length = link[0] == '/' || !slash ? 0 : static_cast<size_t>(slash + 1 - resolved);
    if (!put(resolved, directory_length, link, static_cast<size_t>(length))) {
      return set_path_error(path);
    }
  }
  errno = ELOOP;
  return set_path_error(path);
}

// A name beside `target` that no other write uses: the process id and a counter.
unsigned long temporary_counter;

int temporary_path(const char *target, PathBuffer &temporary) {
  const char *slash = std::strrchr(target, '/');
  const int directory_length = slash ? static_cast<int>(slash - target) + 1 : 0;
  const int length = std::snprintf(temporary, sizeof temporary, "%.*s.%s.%ld.%lu.tmp", directory_length, target,
                                   slash ? slash + 1 : target, static_cast<long>(getpid()), ++temporary_counter);
  if (length < 0 || static_cast<size_t>(length) >= sizeof temporary) {
    errno = ENAMETOOLONG;
    return set_path_error(target);
  }
  return 0;
}

// json.dump(document, stream), then the file's data flushed to the disk.
int dump_and_sync(const Globals &globals, PyObject *document, PyObject *stream, const char *temporary) {
  Ref json = globals[name::json];
  if (!json || !call_method(json.get(), name::dump, document, stream) || !call_method(stream, name::flush)) {
    return -1;
  }
  Ref fileno = call_method(stream, name::fileno);
  const int descriptor = fileno ? PyLong_AsInt(fileno.get()) : -1;
  if (descriptor == -1 && PyErr_Occurred()) {
    return -1;
  }
  return without_gil([descriptor] { return fsync(descriptor); }) == 0 ? 0 : set_path_error(temporary);
}

// Writes the document into the new file, closed before it replaces the state file.
int write_temporary(const Globals &globals, PyObject *document, const char *temporary) {
  Ref path = Ref::steal(PyBytes_FromString(temporary));
  Ref file = path ? open_file(globals, path.get(), text::mode_write) : Ref();
  if (!file) {
    return -1;
  }
  return with_block(file.get(), [&](PyObject *stream) { return dump_and_sync(globals, document, stream, temporary); });
}

// Makes the rename itself durable; a file system that cannot sync a directory loses nothing else.
void sync_directory(const char *target) {
  PathBuffer directory;
  const char *slash = std::strrchr(target, '/');
  if (slash == target) {
    std::snprintf(directory, sizeof directory, "/");
  } else if (slash) {
    std::snprintf(directory, sizeof directory, "%.*s", static_cast<int>(slash - target), target);
  } else {
    std::snprintf(directory, sizeof directory, ".");
  }
  without_gil([&directory] {
    const int descriptor = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
      fsync(descriptor);
      close(descriptor);
    }
    return 0;
  });
}

// load_state(self): the document in the file, or a fresh stopped document when there is no file.
PyObject *load_state_body(Function &function, PyObject *const * /*args*/) {
  const Globals globals(function.globals);
  Ref path = globals[name::state_file];
  Ref file = path ? open_file(globals, path.get(), text::mode_read) : Ref();
  if (!file) {
    if (path && PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
      PyErr_Clear();
      return stopped_document().release();
    }
    return nullptr;
  }
  Ref document;
  if (with_block(file.get(), [&](PyObject *stream) {
        Ref json = globals[name::json];
        document = json ? call_method(json.get(), name::load, stream) : Ref();
        return document ? 0 : -1;
      }) < 0) {
    return nullptr;
  }
  return document ? document.release() : Py_NewRef(Py_None); // None when the block swallowed an error
}

// save_state(self, state): the document in its stored form, replacing the file whole.
PyObject *save_state_body(Function &function, PyObject *const *args) {
  const Globals globals(function.globals);
  Ref path = globals[name::state_file];
  PyObject *encoded = nullptr;
  if (!path || !PyUnicode_FSConverter(path.get(), static_cast<void *>(&encoded))) {
    return nullptr;
  }
  const Ref path_bytes = Ref::steal(encoded);
  PathBuffer target;
  PathBuffer temporary;
  if (resolve_links(PyBytes_AS_STRING(path_bytes.get()), target) < 0 || temporary_path(target, temporary) < 0) {
    return nullptr;
  }
  if (write_temporary(globals, args[1], temporary) < 0) {
    unlink(temporary);
    return nullptr;
  }
  if (without_gil([&] { return rename(temporary, target); }) != 0) {
    set_path_error(target);
    unlink(temporary);
    return nullptr;
  }
  sync_directory(target);
  Py_RETURN_NONE;
}

constexpr const char *self_parameter[] = {"self"};
constexpr const char *save_state_parameters[] = {"self", "state"};

} // namespace

namespace callable {
FunctionSpec load_state{"load_state", "QRBTunecastRecord.load_state", self_parameter, load_state_body};
FunctionSpec save_state{"save_state", "QRBTunecastRecord.save_state", save_state_parameters, save_state_body};
} // namespace callable

} // namespace vidarirev
