// The recording state document: its shapes, load_state and save_state.
//
// The state file lives in a directory that others may write to (the sample plugin's is in /tmp),
// and the document holds the station's URL, which may carry a listener's token. So:
// - load_state reads only a regular file: a FIFO planted at the path would block every reader for
//   good, and a device would never end. What stands there is checked before it is opened, and the
//   open itself never waits.
// - save_state never rewrites the file in place. It writes the whole document to a new file in
//   the same directory, readable by its owner only, flushes it to the disk and renames it over the
//   old one: a reader sees the old or the new document and never a part of one, and a crash or a
//   power cut during a write leaves the previous document intact. The new file is made
//   exclusively, under a name that nothing in the directory has, so nothing planted there is ever
//   written through, and the rename replaces the entry at the state path without following a link
//   there.
#include "state_document.hpp"
#include "callables.hpp"
#include "python.hpp"
#include "texts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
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

int recording_ended(PyObject *document, PyObject *state, PyObject *download_id) {
  Ref current = Ref::steal(PyObject_GetItem(document, name::state));
  const int other_state = current ? compare(current.get(), state, Py_NE) : -1;
  if (other_state != 0) {
    return other_state;
  }
  Ref owner = call_method(document, name::get, name::download_id);
  return owner ? compare(owner.get(), download_id, Py_NE) : -1;
}

int document_names(PyObject *document, PyObject *download_id) {
  Ref owner = call_method(document, name::get, name::download_id);
  return owner ? compare(owner.get(), download_id, Py_EQ) : -1;
}

namespace {

// The text of `path` (bytes), as an OSError names its file.
Ref path_text(PyObject *path) {
  return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path), PyBytes_GET_SIZE(path)));
}

// OSError for `path` (bytes) from errno, as the interpreter's own file functions raise it.
int set_path_error(PyObject *path) {
  Ref filename = path_text(path);
  if (filename) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
  }
  return -1;
}

// The pieces joined into one bytes object.
Ref join_bytes(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (const std::string_view piece : pieces) {
    size += piece.size();
  }
  Ref joined = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (joined) {
    char *end = PyBytes_AS_STRING(joined.get());
    for (const std::string_view piece : pieces) {
      end = std::ranges::copy(piece, end).out;
    }
  }
  return joined;
}

std::string_view view(PyObject *bytes) {
  return {PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes))};
}

// The directory part of `path`, with its last slash ("" for a name without one).
std::string_view directory_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view()
                                         : std::string_view(path.begin(), path.begin() + slash + 1);
}

// What the entry at `path` is (relative to the directory `directory`, or the descriptor itself with
// AT_EMPTY_PATH), following a link there unless `flags` holds AT_SYMLINK_NOFOLLOW. The system call
// itself, as the C library makes it: its stat functions are symbols of glibc 2.33 and newer, and a
// box may have an older C library.
int stat_entry(int directory, const char *path, struct stat &status, int flags) {
#ifdef SYS_newfstatat
  return static_cast<int>(syscall(SYS_newfstatat, directory, path, &status, flags));
#else
  return fstatat(directory, path, &status, flags);
#endif
}

// 0 for a regular file; for anything else the error that refuses it, naming `target`: a directory
// as open() refuses it (IsADirectoryError), any other kind as OSError(EINVAL, "Not a regular file").
int refuse_unless_regular(mode_t mode, PyObject *target) {
  if (S_ISREG(mode)) {
    return 0;
  }
  if (S_ISDIR(mode)) {
    errno = EISDIR;
    return set_path_error(target);
  }
  Ref filename = path_text(target);
  Ref number = filename ? Ref::steal(PyLong_FromLong(EINVAL)) : Ref();
  Ref error = number ? call(PyExc_OSError, number, text::not_a_regular_file, filename) : Ref();
  if (error) {
    PyErr_SetObject(PyExc_OSError, error.get());
  }
  return -1;
}

// Whatever is at the state path may be replaced only if it is a regular file or a symbolic link
// (the link itself, never its target). A directory, a FIFO or a device is left alone: OSError.
int check_replaceable(PyObject *target) {
  struct stat status{};
  if (stat_entry(AT_FDCWD, PyBytes_AS_STRING(target), status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(status.st_mode)) {
    return 0; // a missing entry is made; any other fault shows when the new file is made
  }
  return refuse_unless_regular(status.st_mode, target);
}

// The regular file at `target`, following links as open() does, opened for reading: its
// descriptor, or -1 with OSError set (FileNotFoundError when nothing is there). Anything else is
// refused before it is opened. The open does not wait (a FIFO put there in the meantime would make
// it wait for a writer), and what it opened is checked again; O_NONBLOCK means nothing for the
// reads of a regular file, so it stays.
int open_regular_file(PyObject *target) {
  const char *path = PyBytes_AS_STRING(target);
  struct stat status{};
  if (stat_entry(AT_FDCWD, path, status, 0) != 0) {
    return set_path_error(target);
  }
  if (refuse_unless_regular(status.st_mode, target) < 0) {
    return -1;
  }
  const int descriptor = without_gil([path] { return ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  if (descriptor < 0) {
    return set_path_error(target);
  }
  if (stat_entry(descriptor, "", status, AT_EMPTY_PATH) != 0) {
    set_path_error(target);
    close(descriptor);
    return -1;
  }
  if (refuse_unless_regular(status.st_mode, target) < 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

// A new file beside `target`, ".<name>.XXXXXX.tmp" with the X's replaced, made by the C library
// exclusively (O_CREAT | O_EXCL, mode 0600) under a name that no other file has, so that no link or
// file planted in the directory is ever written through. Its descriptor goes to `descriptor`;
// returns its path, or empty with an exception set (naming the state path).
Ref create_temporary(PyObject *target, int &descriptor) {
  const std::string_view path = view(target);
  const std::string_view directory = directory_of(path);
  const std::string_view file_name(path.begin() + directory.size(), path.end());
  constexpr std::string_view suffix = ".tmp";
  Ref temporary = join_bytes({directory, ".", file_name, ".XXXXXX", suffix});
  if (!temporary) {
    return {};
  }
  // The bytes object is new and seen by no one else yet: the C library writes the name into it.
  char *name = PyBytes_AS_STRING(temporary.get());
  constexpr auto suffix_length = static_cast<int>(suffix.size());
  descriptor = without_gil([name] { return mkostemps(name, suffix_length, O_CLOEXEC); });
  if (descriptor < 0) {
    set_path_error(target);
    return {};
  }
  return temporary;
}

// json.dump(document, stream), then the file's data flushed to the disk.
int dump_and_sync(const Globals &globals, PyObject *document, PyObject *stream, PyObject *temporary) {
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

// open(descriptor, mode), with the builtin open or a global that replaces it. The file owns the
// descriptor from then on; the descriptor is closed when no file is made.
Ref open_descriptor(const Globals &globals, int descriptor, PyObject *mode) {
  Ref number = Ref::steal(PyLong_FromLong(descriptor));
  Ref file = number ? open_file(globals, number.get(), mode) : Ref();
  if (!file) {
    close(descriptor);
  }
  return file;
}

// `with open(descriptor, "w") as stream:` dump the document and sync it. The file is closed before
// it replaces the state file.
int write_temporary(const Globals &globals, PyObject *document, int descriptor, PyObject *temporary) {
  Ref file = open_descriptor(globals, descriptor, text::mode_write);
  if (!file) {
    return -1;
  }
  return with_block(file.get(), [&](PyObject *stream) { return dump_and_sync(globals, document, stream, temporary); });
}

// Makes the rename itself durable; a file system that cannot sync a directory loses nothing else.
void sync_directory(PyObject *target) {
  const std::string_view directory = directory_of(view(target));
  Ref name = join_bytes({directory.empty() ? std::string_view(".") : directory});
  if (!name) {
    PyErr_Clear();
    return;
  }
  without_gil([&name] {
    const int descriptor = ::open(PyBytes_AS_STRING(name.get()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
      fsync(descriptor);
      close(descriptor);
    }
    return 0;
  });
}

// Removes a new file that has not replaced the state file (its write or its rename failed).
void remove_temporary(const char *name) {
  without_gil([name] { return unlink(name); });
}

// RECORDING_STATE_FILE as the system takes it (bytes).
Ref state_path(const Globals &globals) {
  Ref path = globals[name::state_file];
  PyObject *encoded = nullptr;
  if (!path || !PyUnicode_FSConverter(path.get(), static_cast<void *>(&encoded))) {
    return {};
  }
  return Ref::steal(encoded);
}

// load_state(self): the document in the regular file at the state path, or a fresh stopped
// document when nothing is there.
PyObject *load_state_body(Function &function, PyObject *const * /*args*/) {
  const Globals globals(function.globals);
  Ref target = state_path(globals);
  const int descriptor = target ? open_regular_file(target.get()) : -1;
  if (descriptor < 0) {
    if (target && PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
      PyErr_Clear();
      return stopped_document().release();
    }
    return nullptr;
  }
  Ref file = open_descriptor(globals, descriptor, text::mode_read);
  Ref document;
  if (!file || with_block(file.get(), [&](PyObject *stream) {
                 Ref json = globals[name::json];
                 document = json ? call_method(json.get(), name::load, stream) : Ref();
                 return document ? 0 : -1;
               }) < 0) {
    return nullptr;
  }
  return (document ? std::move(document) : Ref::borrow(Py_None)).release(); // None when the block swallowed an error
}

// save_state(self, state): the document in its stored form, replacing whatever entry is at the
// state path (a symbolic link there is replaced, its target untouched).
PyObject *save_state_body(Function &function, PyObject *const *args) {
  const Globals globals(function.globals);
  const Ref target = state_path(globals);
  if (!target) {
    return nullptr;
  }
  int descriptor = -1;
  Ref temporary = check_replaceable(target.get()) < 0 ? Ref() : create_temporary(target.get(), descriptor);
  if (!temporary) {
    return nullptr;
  }
  const char *temporary_name = PyBytes_AS_STRING(temporary.get());
  if (write_temporary(globals, args[1], descriptor, temporary.get()) < 0) {
    remove_temporary(temporary_name);
    return nullptr;
  }
  if (without_gil([&] { return rename(temporary_name, PyBytes_AS_STRING(target.get())); }) != 0) {
    set_path_error(target.get());
    remove_temporary(temporary_name);
    return nullptr;
  }
  sync_directory(target.get());
  Py_RETURN_NONE;
}

constexpr const char *self_parameter[] = {"self"};
constexpr const char *save_state_parameters[] = {"self", "state"};

} // namespace

namespace callable {
FunctionSpec load_state{"load_state", "QRBTunecastRecord.load_state", Binding::method, self_parameter, load_state_body};
FunctionSpec save_state{"save_state", "QRBTunecastRecord.save_state", Binding::method, save_state_parameters,
                        save_state_body};
} // namespace callable

} // namespace vidarirev
