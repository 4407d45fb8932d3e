/*
 * Gives the module's callables a Python function type of their own, whose instances carry a
 * FunctionSpec, the globals and a context object. prepare_functions() must run first: it builds
 * the heap type once and gives each spec its interned parameter names, its defaults tuple and a
 * code object with no instructions. make_function() then makes instances, and each call goes
 * through function_vectorcall, which binds the arguments into one array with a value per parameter
 * and hands it to the spec's body. Names, defaults and annotations can be read and replaced as on
 * a Python function.
 */
#include "function.hpp"

#include "texts.hpp"

#include <structmember.h>

namespace vidarirev {
namespace {

// The heap type, made once by ready_type() and kept for the life of the process.
Kept function_type;

Function &as_function(PyObject *object) {
  return *reinterpret_cast<Function *>(object);
}

// The argument-count error, worded as the interpreter words it for compiled functions.
void raise_count_error(const Function &function, Py_ssize_t required, Py_ssize_t accepted, Py_ssize_t given) {
  // Worked case: with 5 parameters and 2 defaults, required is 3 and accepted is 5; 2 given reads
  // "at least 3", 6 given reads "at most 5"; when nothing has a default, both read "exactly".
  const char *bound = given < required ? "at least" : "at most";
  const Py_ssize_t expected = given < required ? required : accepted;
  if (required == accepted) {
    bound = "exactly";
  }
  PyErr_Format(PyExc_TypeError, message::argument_count, function.spec->name, bound, expected, expected == 1 ? "" : "s",
               given);
}

// Index of the parameter called `keyword`, -1 when there is none, -2 with an exception set.
Py_ssize_t parameter_index(const Function &function, PyObject *keyword) {
  PyObject *names = function.spec->parameter_names.get();
  const Py_ssize_t count = PyTuple_GET_SIZE(names);
  // Parameter names are interned, so an interned keyword is found by identity alone, without
  // running a comparison.
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (PyTuple_GET_ITEM(names, i) == keyword) {
      return i;
    }
  }
  // The identity pass has already failed here; this is the only path that can raise.
  if (!PyUnicode_Check(keyword)) {
    PyErr_Format(PyExc_TypeError, message::keywords_not_strings, function.spec->name);
    return -2;
  }
  // The slower pass matches a keyword that is equal to a parameter name but is a different object.
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (PyUnicode_Compare(PyTuple_GET_ITEM(names, i), keyword) == 0) {
      return i;
    }
  }
  return -1;
}

// Fills `bound` with one value per parameter: positional arguments first, then keywords in
// parameter order, then defaults. A missing required argument is reported before a keyword that
// names no parameter, as the interpreter does for compiled functions.
int bind_arguments(const Function &function, PyObject *defaults, PyObject *const *args, Py_ssize_t positional,
                   PyObject *keyword_names, PyObject **bound) {
  const auto count = static_cast<Py_ssize_t>(function.spec->parameters.size());
  const Py_ssize_t default_count = defaults == Py_None ? 0 : PyTuple_GET_SIZE(defaults);
  // Only the last parameters can have defaults; a defaults tuple longer than the parameter list
  // leaves none required.
  const Py_ssize_t required = default_count < count ? count - default_count : 0;
  const Py_ssize_t keyword_count = keyword_names ? PyTuple_GET_SIZE(keyword_names) : 0;

  // Too many positionals fail at once, before any slot of `bound` is written.
  if (positional > count) {
    raise_count_error(function, required, count, positional);
    return -1;
  }
  for (Py_ssize_t i = 0; i < positional; ++i) {
    bound[i] = args[i];
  }
  Py_ssize_t keywords_used = 0;
  // Each slot from `positional` onwards starts as null and is filled by a matching keyword, then
  // by a default; a slot left null is the missing-argument case.
  for (Py_ssize_t i = positional; i < count; ++i) {
    bound[i] = nullptr;
    for (Py_ssize_t k = 0; k < keyword_count && !bound[i]; ++k) {
      PyObject *keyword = PyTuple_GET_ITEM(keyword_names, k);
      PyObject *name = PyTuple_GET_ITEM(function.spec->parameter_names.get(), i);
      if (keyword == name || (PyUnicode_Check(keyword) && PyUnicode_Compare(keyword, name) == 0)) {
        bound[i] = args[positional + k];
        ++keywords_used;
      }
    }
    if (!bound[i]) {
      if (i < required) {
        // `i` stands for the count of arguments given, which is how the interpreter counts them
        // for this message.
        raise_count_error(function, required, count, i);
        return -1;
      }
      // The defaults line up with the last parameters: with 5 parameters and 2 defaults, i = 3
      // takes defaults[0] and i = 4 takes defaults[1].
      bound[i] = PyTuple_GET_ITEM(defaults, default_count - (count - i));
    }
  }
  // The loop runs only when some keyword filled no slot. Such a keyword either names no parameter,
  // or names one that a positional argument already filled.
  for (Py_ssize_t k = 0; k < keyword_count && keywords_used < keyword_count; ++k) {
    PyObject *keyword = PyTuple_GET_ITEM(keyword_names, k);
    const Py_ssize_t index = parameter_index(function, keyword);
    if (index == -2) {
      return -1;
    }
    if (index == -1 || index < positional) {
      PyErr_Format(PyExc_TypeError, index == -1 ? message::unexpected_keyword : message::duplicate_keyword,
                   function.spec->name, keyword);
      return -1;
    }
  }
  return 0;
}

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *keyword_names) {
  Function &function = as_function(callable);
  // The defaults stay alive for the call even if the body replaces __defaults__.
  const Ref defaults = Ref::borrow(function.defaults);
  // Every slot is a borrowed reference, either from the caller's arguments or from `defaults`. The
  // array has room for max_parameters, so no spec may declare more parameters than that.
  PyObject *bound[max_parameters];
  if (bind_arguments(function, defaults.get(), args, PyVectorcall_NARGS(nargsf), keyword_names, bound) < 0) {
    return nullptr;
  }
  return function.spec->body(function, bound);
}

PyObject *function_descr_get(PyObject *self, PyObject *instance, PyObject * /*owner*/) {
  // Read from the class, the function comes back unbound; read from an instance, it is bound as a
  // method. Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter skip building that method when it
  // calls one directly.
  if (instance == nullptr || instance == Py_None) {
    return Ref::borrow(self).release();
  }
  return PyMethod_New(self, instance);
}

PyObject *function_repr(PyObject *self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self).qualname, self);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
  Function &function = as_function(self);
  // An instance of a heap type holds a reference to its type, so the collector must see it.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(function.name);
  Py_VISIT(function.qualname);
  Py_VISIT(function.module);
  Py_VISIT(function.doc);
  Py_VISIT(function.defaults);
  Py_VISIT(function.kwdefaults);
  Py_VISIT(function.annotations);
  Py_VISIT(function.globals);
  Py_VISIT(function.context);
  return PyObject_VisitManagedDict(self, visit, arg);
}

int function_clear(PyObject *self) {
  Function &function = as_function(self);
  for (PyObject **slot : {&function.name, &function.qualname, &function.module, &function.doc, &function.defaults,
                          &function.kwdefaults, &function.annotations, &function.globals, &function.context}) {
    // set_slot drops the old reference for each slot. Null slots are allowed, and the getters
    // report them as None.
    set_slot(*slot, nullptr);
  }
  PyObject_ClearManagedDict(self);
  return 0;
}

void function_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  // The reference is released only after tp_free, so the type outlives the memory of its last
  // instance.
  const Ref owned_type = Ref::steal(reinterpret_cast<PyObject *>(type)); // instances of a heap type own one
  // Untracking comes before the slots are cleared, so the collector never visits a half-cleared
  // object.
  PyObject_GC_UnTrack(self);
  PyObject_ClearWeakRefs(self);
  function_clear(self);
  type->tp_free(self);
}

// Attribute access. Names, defaults and annotations can be replaced as on a Python function.
template <PyObject *Function::*Member> PyObject *get_member(PyObject *self, void * /*closure*/) {
  PyObject *value = as_function(self).*Member;
  return Ref::borrow(value ? value : Py_None).release();
}

template <PyObject *Function::*Member> int set_member(PyObject *self, PyObject *value, void * /*closure*/) {
  // Deleting the attribute stores None instead of leaving the slot null.
  set_slot(as_function(self).*Member, value ? value : Py_None);
  return 0;
}

// A setter that accepts only instances of `Type` (or None, unless `Type` is str).
template <PyObject *Function::*Member, PyTypeObject *Type>
int set_typed_member(PyObject *self, PyObject *value, void *closure) {
  // A str attribute can be neither deleted nor set to None; the other typed attributes accept both
  // and store None.
  const bool none_allowed = Type != &PyUnicode_Type && (value == nullptr || value == Py_None);
  if (!none_allowed && (value == nullptr || !PyObject_TypeCheck(value, Type))) {
    PyErr_Format(PyExc_TypeError, message::attribute_type, static_cast<const char *>(closure),
                 Type == &PyUnicode_Type ? "string" : Type->tp_name);
    return -1;
  }
  return set_member<Member>(self, value, closure);
}

PyObject *get_annotations(PyObject *self, void * /*closure*/) {
  Function &function = as_function(self);
  // Annotations are made on first read. Reading __annotations__ then gives the same dict each
  // time, and that dict can be changed.
  if (function.annotations == nullptr || function.annotations == Py_None) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) {
      return nullptr;
    }
    set_slot(function.annotations, annotations.get());
  }
  return Ref::borrow(function.annotations).release();
}

PyObject *get_code(PyObject *self, void * /*closure*/) {
  // Each instance of a spec reports the same code object, the one that prepare_spec() built.
  return Ref::borrow(as_function(self).spec->code).release();
}

// The closure of a typed setter is the attribute's name, for its error message.
PyGetSetDef function_getset[] = {
    {"__name__", get_member<&Function::name>, set_typed_member<&Function::name, &PyUnicode_Type>, nullptr,
     const_cast<char *>("__name__")},
    {"__qualname__", get_member<&Function::qualname>, set_typed_member<&Function::qualname, &PyUnicode_Type>, nullptr,
     const_cast<char *>("__qualname__")},
    {"__module__", get_member<&Function::module>, set_member<&Function::module>, nullptr, nullptr},
    {"__doc__", get_member<&Function::doc>, set_member<&Function::doc>, nullptr, nullptr},
    {"__defaults__", get_member<&Function::defaults>, set_typed_member<&Function::defaults, &PyTuple_Type>, nullptr,
     const_cast<char *>("__defaults__")},
    {"__kwdefaults__", get_member<&Function::kwdefaults>, set_typed_member<&Function::kwdefaults, &PyDict_Type>,
     nullptr, const_cast<char *>("__kwdefaults__")},
    {"__annotations__", get_annotations, set_typed_member<&Function::annotations, &PyDict_Type>, nullptr,
     const_cast<char *>("__annotations__")},
    {"__globals__", get_member<&Function::globals>, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The vectorcall offset has to be published this way for a heap type to be called through the
// vectorcall protocol. Py_tp_call reaches the same pointer.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// Py_TPFLAGS_DISALLOW_INSTANTIATION means the type cannot be called from Python, so instances come
// only from make_function().
PyType_Spec function_type_spec = {
    .name = VIDARIREV_MODULE_NAME ".function",
    .basicsize = sizeof(Function),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
             Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = function_slots,
};

int ready_type() {
  if (!function_type) {
    function_type.keep(Ref::steal(PyType_FromSpec(&function_type_spec)));
  }
  return function_type ? 0 : -1;
}

// The spec's objects: a code object with no instructions, which exists so that introspection finds
// the parameters, the parameter names, and the defaults.
int prepare_spec(FunctionSpec &spec) {
  // A spec that has its code object is prepared. Its three objects are stored only after every
  // step succeeds, so a failed preparation is tried again on the next call.
  if (spec.code) {
    return 0;
  }
  Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(spec.parameters.size())));
  if (!names) {
    return -1;
  }
  for (size_t i = 0; i < spec.parameters.size(); ++i) {
    PyObject *parameter = PyUnicode_InternFromString(spec.parameters[i]);
    if (!parameter) {
      return -1;
    }
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), parameter);
  }
  Ref empty = Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(VIDARIREV_MODULE_NAME, spec.name, 0)));
  if (!empty) {
    return -1;
  }
  Ref replace = attr(empty.get(), name::replace);
  if (!replace) {
    return -1;
  }
  Ref count = Ref::steal(PyLong_FromSize_t(spec.parameters.size()));
  if (!count) {
    return -1;
  }
  // co_nlocals equals the argument count because every local is a parameter.
  Ref flags = Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
  if (!flags) {
    return -1;
  }
  Ref qualname = Ref::steal(PyUnicode_FromString(spec.qualname));
  if (!qualname) {
    return -1;
  }
  Ref keywords = tuple(name::co_argcount, name::co_nlocals, name::co_varnames, name::co_flags, name::co_qualname);
  if (!keywords) {
    return -1;
  }
  Ref code = call_kw(replace.get(), keywords.get(), count, count, names, flags, qualname);
  if (!code) {
    return -1;
  }
  // When the spec has no defaults, __defaults__ is None rather than an empty tuple; bind_arguments
  // counts None as zero defaults.
  Ref default_values = spec.defaults.empty() ? Ref::borrow(Py_None) : tuple_of(spec.defaults);
  if (!default_values) {
    return -1;
  }
  spec.code.keep(std::move(code));
  spec.parameter_names.keep(std::move(names));
  spec.default_values.keep(std::move(default_values));
  return 0;
}

} // namespace

int prepare_functions(std::span<FunctionSpec *const> specs) {
  if (ready_type() < 0) {
    return -1;
  }
  // The first spec that fails stops the loop; specs before it stay prepared.
  for (FunctionSpec *spec : specs) {
    if (prepare_spec(*spec) < 0) {
      return -1;
    }
  }
  return 0;
}

// The spec must already be prepared, since the instance takes its defaults from the spec and
// binding reads the spec's parameter names.
Ref make_function(FunctionSpec &spec, PyObject *globals, PyObject *context) {
  Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
  if (!name) {
    return {};
  }
  Ref qualname = Ref::steal(PyUnicode_FromString(spec.qualname));
  if (!qualname) {
    return {};
  }
  // Allocation zeroes the object and tracks it for the collector; every slot below may be null
  // until it is set.
  Ref object = Ref::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject *>(function_type.get()), 0));
  if (!object) {
    return {};
  }
  Function *function = &as_function(object.get());
  // The slot that __vectorcalloffset__ points to, and the one every call goes through.
  function->vectorcall = function_vectorcall;
  function->spec = &spec;
  function->name = name.release();
  function->qualname = qualname.release();
  set_slot(function->module, text::module_name);
  set_slot(function->doc, Py_None);
  set_slot(function->defaults, spec.default_values);
  set_slot(function->kwdefaults, Py_None);
  set_slot(function->globals, globals);
  set_slot(function->context, context);
  return object;
}

} // namespace vidarirev
