// Reference handles and the few calling helpers that every subsystem uses.
//
// Ownership rule: a Ref owns exactly one strong reference and releases it when it goes away;
// a PyObject* parameter is always borrowed. This file is the only place that counts references:
// a new reference from the C API goes into a Ref at once, a body hands its result to the
// interpreter with release(), and what lives as long as the process (the stored module, the
// interned names, the constants, the function type) is held in a Kept. The members of the
// function objects, whose memory the interpreter allocates, change through set_slot().
// An empty Ref returned from a function means that function failed with an exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <span>
#include <utility>

namespace vidarirev {

// Debug builds (NDEBUG not defined) stop the process where a reference count would change without
// the interpreter lock: bodies run system work with the lock released (without_gil), and a count
// changed there races every other thread. Release builds compile it to nothing.
inline void check_lock_held() {
#ifndef NDEBUG
  if (PyGILState_Check() == 0) {
    Py_FatalError("a reference count changed without the interpreter lock");
  }
#endif
}

class Ref {
public:
  Ref() = default;
  static Ref steal(PyObject *object) { return Ref(object); }
  static Ref borrow(PyObject *object) {
    if (object != nullptr) {
      check_lock_held();
      Py_INCREF(object);
    }
    return Ref(object);
  }

  Ref(Ref &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref &operator=(Ref &&other) noexcept {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  ~Ref() {
    if (object_ != nullptr) {
      check_lock_held();
      Py_DECREF(object_);
    }
  }

  [[nodiscard]] PyObject *get() const { return object_; }
  [[nodiscard]] PyObject *release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }
  void swap(Ref &other) noexcept { std::swap(object_, other.object_); }

private:
  explicit Ref(PyObject *object) : object_(object) {}
  PyObject *object_ = nullptr;
};

// A strong reference that the process keeps until clear() gives it back. It has no destructor on
// purpose: at the process's exit the interpreter is gone, and nothing may be released then.
// keep() and set_slot() below hold the reference they replace in `replaced` and release it only
// once the new value is in place, as Py_SETREF does: the release may run a finalizer, and that
// must find the slot holding a live object.
class Kept {
public:
  [[nodiscard]] PyObject *get() const { return object_; }
  operator PyObject *() const { return object_; } // NOLINT(google-explicit-constructor): used as the object it keeps
  void keep(Ref ref) { const Ref replaced = Ref::steal(std::exchange(object_, ref.release())); }
  void clear() { keep(Ref()); }

private:
  PyObject *object_ = nullptr;
};

// A member of an object whose memory the interpreter allocates and frees: it holds a strong
// reference (or null), which set_slot() replaces (with null to clear it).
inline void set_slot(PyObject *&slot, PyObject *value) {
  const Ref replaced = Ref::steal(std::exchange(slot, Ref::borrow(value).release()));
}

inline PyObject *raw(PyObject *object) {
  return object;
}
inline PyObject *raw(const Ref &ref) {
  return ref.get();
}
inline PyObject *raw(const Kept &kept) {
  return kept.get();
}

// Calls in the shape of Python source: call(f, a, b) is f(a, b); call_method(o, name, a) is
// o.name(a); call_kw(f, names, a, k1, k2) is f(a, name1=k1, name2=k2), the last len(names)
// values being the keywords.
template <class... Args> Ref call(PyObject *callable, const Args &...args) {
  PyObject *argv[] = {nullptr, raw(args)...};
  return Ref::steal(PyObject_Vectorcall(callable, argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

template <class... Args> Ref call_method(PyObject *object, PyObject *name, const Args &...args) {
  PyObject *argv[] = {object, raw(args)...};
  return Ref::steal(
      PyObject_VectorcallMethod(name, argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

template <class... Args> Ref call_kw(PyObject *callable, PyObject *keyword_names, const Args &...args) {
  PyObject *argv[] = {nullptr, raw(args)...};
  const auto positional = static_cast<size_t>(sizeof...(Args) - PyTuple_GET_SIZE(keyword_names));
  return Ref::steal(
      PyObject_Vectorcall(callable, argv + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword_names));
}

inline Ref attr(PyObject *object, PyObject *name) {
  return Ref::steal(PyObject_GetAttr(object, name));
}

// getattr(object, name, <missing>): empty with no exception set when the attribute is missing,
// empty with an exception set when the lookup failed otherwise.
inline Ref optional_attr(PyObject *object, PyObject *name) {
  PyObject *value = nullptr;
  PyObject_GetOptionalAttr(object, name, &value);
  return Ref::steal(value);
}

// Truth of a Python value: 1, 0, or -1 with an exception set.
inline int truth(const Ref &value) {
  return value ? PyObject_IsTrue(value.get()) : -1;
}

// A rich comparison's truth, as `if a < b:` takes it (no identity shortcut): 1, 0, or -1 with an
// exception set.
inline int compare(PyObject *left, PyObject *right, int op) {
  return truth(Ref::steal(PyObject_RichCompare(left, right, op)));
}

template <class... Items> Ref tuple(const Items &...items) {
  return Ref::steal(PyTuple_Pack(sizeof...(Items), raw(items)...));
}

// A tuple of the objects that `items` keep (constants made after the table that names them).
inline Ref tuple_of(std::span<const Kept *const> items) {
  Ref result = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  for (Py_ssize_t index = 0; result && index < PyTuple_GET_SIZE(result.get()); ++index) {
    PyTuple_SET_ITEM(result.get(), index, Ref::borrow(items[static_cast<size_t>(index)]->get()).release());
  }
  return result;
}

template <class... Items> Ref list(const Items &...items) {
  Ref result = Ref::steal(PyList_New(sizeof...(Items)));
  if (result) {
    Py_ssize_t index = 0;
    (PyList_SET_ITEM(result.get(), index++, Ref::borrow(raw(items)).release()), ...);
  }
  return result;
}

// The tuple, or the list, whose items are the values of the slots of the enumeration `Slot`, in the
// enumeration's order: one item per slot, counted when it compiles.
template <class Slot, class... Items> Ref slot_tuple(const Items &...items) {
  static_assert(sizeof...(Items) == static_cast<size_t>(Slot::count), "one item per slot");
  return tuple(items...);
}
template <class Slot, class... Items> Ref slot_list(const Items &...items) {
  static_assert(sizeof...(Items) == static_cast<size_t>(Slot::count), "one item per slot");
  return list(items...);
}

// The exception being raised, taken out of the thread state so that other steps can run while it
// waits (the `finally` block it passes through, or the handlers that may catch it); put it back
// with restore(). An empty one stands for no exception.
class PendingError {
public:
  static PendingError take() { return PendingError(Ref::steal(PyErr_GetRaisedException())); }
  static PendingError none() { return PendingError(Ref()); }

  explicit operator bool() const { return static_cast<bool>(exception_); }
  [[nodiscard]] PyObject *get() const { return exception_.get(); }
  void restore() { PyErr_SetRaisedException(exception_.release()); }

  // Takes the exception being raised, and keeps it unless this holds one already, in which case the
  // new one is dropped: steps that all run whatever the ones before them raised hand on the first
  // error.
  void keep_first() {
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    if (!exception_) {
      exception_ = std::move(raised);
    }
  }

private:
  explicit PendingError(Ref exception) : exception_(std::move(exception)) {}
  Ref exception_;
};

} // namespace vidarirev
