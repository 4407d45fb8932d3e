// Reference handles and the few calling helpers that every subsystem uses.
//
// Ownership rule: a Ref owns exactly one strong reference and releases it when it goes away;
// a PyObject* parameter is always borrowed. This file is the only place that counts references.
// An empty Ref returned from a function means that function failed with an exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <utility>

namespace vidarirev {

class Ref {
public:
  Ref() = default;
  static Ref steal(PyObject *object) { return Ref(object); }
  static Ref borrow(PyObject *object) {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(Ref &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref &operator=(Ref &&other) noexcept {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  ~Ref() { Py_XDECREF(object_); }

  [[nodiscard]] PyObject *get() const { return object_; }
  [[nodiscard]] PyObject *release() { return std::exchange(object_, nullptr); }
  [[nodiscard]] Ref copy() const { return borrow(object_); }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() { Ref().swap(*this); }
  void swap(Ref &other) noexcept { std::swap(object_, other.object_); }

private:
  explicit Ref(PyObject *object) : object_(object) {}
  PyObject *object_ = nullptr;
};

// A slot of an object's struct that holds a strong reference: the member counterpart of Ref,
// for types whose memory CPython allocates and frees.
inline void set_slot(PyObject *&slot, PyObject *value) {
  PyObject *old = slot;
  slot = Py_XNewRef(value);
  Py_XDECREF(old);
}
inline void clear_slot(PyObject *&slot) {
  Py_CLEAR(slot);
}

// The new reference of a freshly built object that the caller stores for good: interned names,
// constants and types live as long as the process.
inline PyObject *keep_forever(Ref ref) {
  return ref.release();
}

inline PyObject *raw(PyObject *object) {
  return object;
}
inline PyObject *raw(const Ref &ref) {
  return ref.get();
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
inline Ref optional_attr(PyObject *object, const char *name) {
  PyObject *value = nullptr;
  PyObject_GetOptionalAttrString(object, name, &value);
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

template <class... Items> Ref list(const Items &...items) {
  Ref result = Ref::steal(PyList_New(sizeof...(Items)));
  if (result) {
    Py_ssize_t index = 0;
    (PyList_SET_ITEM(result.get(), index++, Py_NewRef(raw(items))), ...);
  }
  return result;
}

// The exception being raised, taken out of the thread state so that clean-up code can run; put
// it back with restore(). Used where Python code would run a `finally` block.
class PendingError {
public:
  PendingError() : exception_(Ref::steal(PyErr_GetRaisedException())) {}
  explicit operator bool() const { return static_cast<bool>(exception_); }
  [[nodiscard]] PyObject *get() const { return exception_.get(); }
  void restore() { PyErr_SetRaisedException(exception_.release()); }

private:
  Ref exception_;
};

} // namespace vidarirev
