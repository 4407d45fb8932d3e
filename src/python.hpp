// Python-level operations written once, as the module's bodies spell Python source: global names
// read at use, `with`, `try`/`except`/`finally` (see PendingError and Handling), tuple
// unpacking, text built as an f-string builds it, files, the clock and print.
#pragma once

#include "texts.hpp"

namespace vidarirev {

namespace py {
inline Kept builtins; // the builtins module, read when a global name is not in the module

// Finds the builtins module, once per process; safe to call again. -1 with an exception set on
// failure.
inline int find_builtins() {
  if (!builtins) {
    builtins.keep(Ref::borrow(PyImport_AddModuleObject(name::builtins)));
  }
  return builtins ? 0 : -1;
}
} // namespace py

// Global names are read the way this module's own code reads them: from the module dictionary at
// the moment of use, then from the builtins, else NameError. The plugin and tests may rebind any
// global (`requests`, `time`, `_`, `print` ...) and the next use sees the new value.
class Globals {
public:
  explicit Globals(PyObject *dict) : dict_(dict) {}

  Ref operator[](PyObject *name) const {
    PyObject *value = nullptr;
    if (PyDict_GetItemRef(dict_, name, &value) != 0 || PyObject_GetOptionalAttr(py::builtins, name, &value) != 0) {
      return Ref::steal(value);
    }
    PyErr_Format(PyExc_NameError, message::name_not_defined, name);
    return {};
  }

  [[nodiscard]] PyObject *dict() const { return dict_; }

private:
  PyObject *dict_;
};

// The body of `except ... as e:`, or of a `finally` block that an exception is passing through:
// while it lives, `exception` (if any) is the one being handled, so that sys.exc_info() shows it
// and an exception raised meanwhile takes it as its context, as in Python.
class Handling {
public:
  explicit Handling(PyObject *exception) : active_(exception != nullptr) {
    if (active_) {
      previous_ = Ref::steal(PyErr_GetHandledException());
      PyErr_SetHandledException(exception);
    }
  }
  ~Handling() {
    if (active_) {
      PyErr_SetHandledException(previous_.get());
    }
  }
  Handling(const Handling &) = delete;
  Handling &operator=(const Handling &) = delete;

private:
  bool active_;
  Ref previous_;
};

// type(object).<name> bound to `object`, as the interpreter looks up the methods of a protocol:
// on the type, never the instance. Empty with no exception set when the type has none.
// _PyType_LookupRef is CPython's own lookup along the type's MRO (cpython/object.h, outside the
// stable API), checked against Python 3.13.0.
inline Ref special_method(PyObject *object, PyObject *name) {
  PyTypeObject *type = Py_TYPE(object);
  Ref found = Ref::steal(_PyType_LookupRef(type, name));
  descrgetfunc bind = found ? Py_TYPE(found.get())->tp_descr_get : nullptr;
  return bind ? Ref::steal(bind(found.get(), object, reinterpret_cast<PyObject *>(type))) : std::move(found);
}

// `with manager as value: block(value)`. The block returns 0, or -1 with an exception set, which
// __exit__ receives and may suppress. Returns 0, or -1 with the exception that ends the statement.
// __enter__ and then __exit__ are looked up on the type, and a type without them is refused as
// the interpreter refuses it.
template <class Block> int with_block(PyObject *manager, Block block) {
  Ref enter = special_method(manager, name::enter_);
  Ref exit = enter ? special_method(manager, name::exit_) : Ref();
  if (!exit) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_TypeError, message::not_a_context_manager, Py_TYPE(manager)->tp_name,
                   enter ? " (missed __exit__ method)" : "");
    }
    return -1;
  }
  Ref value = call(enter.get());
  if (!value) {
    return -1;
  }
  if (block(value.get()) == 0) {
    return call(exit.get(), Py_None, Py_None, Py_None) ? 0 : -1;
  }
  // __exit__ runs as the statement's handler: the exception is the one being handled, so an error
  // that __exit__ raises takes it as its context, as the interpreter gives it (none when __exit__
  // raises the very same exception again).
  PendingError pending = PendingError::take();
  PyObject *exception = pending.get();
  int suppressed = -1;
  {
    const Handling handling(exception);
    Ref traceback = Ref::steal(PyException_GetTraceback(exception));
    suppressed = truth(call(exit.get(), reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception,
                            traceback ? traceback.get() : Py_None));
  }
  if (suppressed == 0) {
    pending.restore();
  }
  return suppressed > 0 ? 0 : -1;
}

// Whether `except kind:` catches `exception`: 1 or 0, or -1 with TypeError set when `kind` is
// neither an exception class nor a tuple of them.
inline int exception_matches(PyObject *exception, PyObject *kind) {
  bool valid = PyExceptionClass_Check(kind);
  if (PyTuple_Check(kind)) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kind);
    valid = true;
    for (Py_ssize_t i = 0; i < count && valid; ++i) {
      valid = PyExceptionClass_Check(PyTuple_GET_ITEM(kind, i));
    }
  }
  if (!valid) {
    PyErr_SetString(PyExc_TypeError, message::catching_non_exception);
    return -1;
  }
  return PyErr_GivenExceptionMatches(exception, kind);
}

// `first, second = value`, as an assignment unpacks: any iterable of exactly two items. Returns 0,
// or -1 with the error the interpreter raises there (also for an empty `value`, whose error is set).
inline int unpack_pair(const Ref &value, Ref &first, Ref &second) {
  if (!value) {
    return -1;
  }
  Ref items = Ref::steal(PyObject_GetIter(value.get()));
  if (!items) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.get())->tp_iter == nullptr &&
        !PySequence_Check(value.get())) {
      PyErr_Format(PyExc_TypeError, message::cannot_unpack, Py_TYPE(value.get())->tp_name);
    }
    return -1;
  }
  first = Ref::steal(PyIter_Next(items.get()));
  second = first ? Ref::steal(PyIter_Next(items.get())) : Ref();
  if (!second) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_ValueError, message::too_few_to_unpack, first ? 1 : 0);
    }
    return -1;
  }
  Ref extra = Ref::steal(PyIter_Next(items.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, message::too_many_to_unpack);
  }
  return PyErr_Occurred() ? -1 : 0;
}

// The text of format(value, ""), as an f-string inserts a value.
inline Ref format_text(PyObject *value) {
  if (PyUnicode_CheckExact(value)) {
    return Ref::borrow(value);
  }
  return Ref::steal(PyObject_Format(value, text::empty));
}

// f"{a}{b}{c}": the pieces' texts joined.
template <class... Pieces> Ref join_text(const Pieces &...pieces) {
  PyObject *values[] = {raw(pieces)...};
  Ref parts = Ref::steal(PyTuple_New(sizeof...(Pieces)));
  if (!parts) {
    return {};
  }
  for (size_t i = 0; i < sizeof...(Pieces); ++i) {
    Ref piece = format_text(values[i]);
    if (!piece) {
      return {};
    }
    PyTuple_SET_ITEM(parts.get(), static_cast<Py_ssize_t>(i), piece.release());
  }
  return Ref::steal(PyUnicode_Join(text::empty, parts.get()));
}

// open(path, mode) with the builtin open, or a global that replaces it.
inline Ref open_file(const Globals &globals, PyObject *path, PyObject *mode) {
  Ref open = globals[name::open];
  return open ? call(open.get(), path, mode) : Ref();
}

// Runs blocking system work with the interpreter lock released; `work` must not touch Python.
template <class Work> auto without_gil(Work work) {
  PyThreadState *thread_state = PyEval_SaveThread();
  auto result = work();
  PyEval_RestoreThread(thread_state);
  return result;
}

// time.time(), with the module global `time` read now.
inline Ref wall_clock(const Globals &globals) {
  Ref time = globals[name::time];
  return time ? call_method(time.get(), name::time) : Ref();
}

// print(line): one log line through the builtin print (or a global that replaces it).
inline int print_line(const Globals &globals, PyObject *line) {
  Ref print = globals[name::print];
  return print && call(print.get(), line) ? 0 : -1;
}

} // namespace vidarirev
