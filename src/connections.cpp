// The watched connections: the audit hook that notes a watched thread's sockets, the end of a
// watch, and the watches named by an identifier.
#include "connections.hpp"

#include "texts.hpp"

#include <cstring>
#include <sys/socket.h>

namespace vidarirev {
namespace {

// A watch is a list of these slots.
enum class WatchSlot : unsigned char {
  ended,   // True once the watch has been ended
  sockets, // list of the sockets that the watched thread made
  name,    // the str it is named by, or None
  count,
};

PyObject *watch_slot(PyObject *connections, WatchSlot slot) {
  return PyList_GET_ITEM(connections, static_cast<Py_ssize_t>(slot));
}

int set_watch_slot(PyObject *connections, WatchSlot slot, PyObject *value) {
  return PyList_SetItem(connections, static_cast<Py_ssize_t>(slot), Ref::borrow(value).release());
}

// A watched thread finds its watch through this key.
Py_tss_t watched_thread = Py_tss_NEEDS_INIT;
bool sockets_noted = false; // the key and the audit hook are made

// The named watches: a dict from each name (an exact str, so that finding one runs no Python code
// and cannot fail) to its watch.
Kept named;

int note_sockets(const char *event, PyObject *arguments, void * /*data*/) {
  auto *connections = static_cast<PyObject *>(PyThread_tss_get(&watched_thread));
  if (connections == nullptr) {
    return 0;
  }
  const bool made = std::strcmp(event, "socket.__new__") == 0;
  if (!made && std::strcmp(event, "socket.connect") != 0) {
    return 0;
  }
  if (connections_ended(connections)) {
    PyErr_SetString(PyExc_ConnectionAbortedError, message::connections_ended);
    return -1;
  }
  if (!made || !PyTuple_Check(arguments) || PyTuple_GET_SIZE(arguments) == 0) {
    return 0;
  }
  return PyList_Append(watch_slot(connections, WatchSlot::sockets), PyTuple_GET_ITEM(arguments, 0));
}

int note_sockets_from_now() {
  if (sockets_noted) {
    return 0;
  }
  if (!named) {
    named.keep(Ref::steal(PyDict_New()));
  }
  if (!named) {
    return -1;
  }
  if (PyThread_tss_create(&watched_thread) != 0) {
    PyErr_SetString(PyExc_RuntimeError, message::no_watch_key);
    return -1;
  }
  if (PySys_AddAuditHook(note_sockets, nullptr) < 0) {
    return -1;
  }
  sockets_noted = true;
  return 0;
}

} // namespace

Ref new_connections() {
  if (note_sockets_from_now() < 0) {
    return {};
  }
  Ref sockets = Ref::steal(PyList_New(0));
  return sockets ? slot_list<WatchSlot>(Py_False, sockets, Py_None) : Ref();
}

Watching::Watching(PyObject *connections) : previous_(PyThread_tss_get(&watched_thread)) {
  PyThread_tss_set(&watched_thread, connections);
}

Watching::~Watching() {
  PyThread_tss_set(&watched_thread, previous_);
}

void end_connections(PyObject *connections) {
  PendingError pending = PendingError::take();
  set_watch_slot(connections, WatchSlot::ended, Py_True);
  PyObject *sockets = watch_slot(connections, WatchSlot::sockets);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sockets); ++i) {
    const Ref socket = Ref::borrow(PyList_GET_ITEM(sockets, i));
    const int descriptor = PyObject_AsFileDescriptor(socket.get());
    if (descriptor < 0) {
      PyErr_Clear();
    } else {
      shutdown(descriptor, SHUT_RDWR);
    }
  }
  pending.restore();
}

bool connections_ended(PyObject *connections) {
  return watch_slot(connections, WatchSlot::ended) == Py_True;
}

int name_connections(PyObject *connections, PyObject *download_id) {
  Ref key = Ref::steal(PyUnicode_FromObject(download_id));
  if (!key || PyDict_SetItem(named, key.get(), connections) < 0) {
    return -1;
  }
  return set_watch_slot(connections, WatchSlot::name, key.get());
}

void forget_connections(PyObject *connections) {
  const Ref key = Ref::borrow(watch_slot(connections, WatchSlot::name));
  if (key.get() == Py_None) {
    return;
  }
  // The key is an exact str: looking it up and removing it run no Python code and cannot fail.
  PendingError pending = PendingError::take();
  PyObject *entry = nullptr;
  const Ref found = PyDict_GetItemRef(named, key.get(), &entry) > 0 ? Ref::steal(entry) : Ref();
  if (found.get() == connections) {
    PyDict_DelItem(named, key.get());
  }
  set_watch_slot(connections, WatchSlot::name, Py_None);
  pending.restore();
}

int end_named_connections(PyObject *download_id) {
  if (!named || !PyUnicode_CheckExact(download_id)) {
    return 0;
  }
  PyObject *entry = nullptr;
  const int present = PyDict_GetItemRef(named, download_id, &entry);
  const Ref connections = Ref::steal(entry);
  if (present > 0) {
    end_connections(connections.get());
  }
  return present < 0 ? -1 : 0;
}

} // namespace vidarirev
