// The one function type behind every callable of the module: the module function, the methods of
// the screen class and the functions that a call makes for its thread (a recording's worker, the
// HLS probe). It binds as a method, takes its arguments by position or keyword under its parameter
// names, and carries the attributes that introspection reads from a Python function.
#pragma once

#include "ref.hpp"

#include <span>

namespace vidarirev {

struct Function;

// A body receives its arguments bound in parameter order, defaults filled in (borrowed).
using Body = PyObject *(*)(Function &function, PyObject *const *arguments);

// Where the module puts a callable.
enum class Binding : unsigned char {
  method,          // in the screen class, in the order of the module's table
  module_function, // a global of the module
  per_call,        // made by a call of another callable, bound to that call's values
};

inline constexpr size_t max_parameters = 5; // the most that argument binding has room for

// Everything about one callable: its names, parameters, defaults, where it goes and its body.
struct FunctionSpec {
  template <size_t Count>
  constexpr FunctionSpec(const char *simple_name, const char *qualified_name, Binding place,
                         const char *const (&parameter_names_)[Count], Body function_body)
      : name(simple_name), qualname(qualified_name), binding(place), parameters(parameter_names_), body(function_body) {
    static_assert(Count <= max_parameters, "argument binding has room for max_parameters");
  }

  template <size_t Count, size_t DefaultCount>
  constexpr FunctionSpec(const char *simple_name, const char *qualified_name, Binding place,
                         const char *const (&parameter_names_)[Count], const Kept *const (&default_list)[DefaultCount],
                         Body function_body)
      : name(simple_name), qualname(qualified_name), binding(place), parameters(parameter_names_),
        defaults(default_list), body(function_body) {
    static_assert(Count <= max_parameters, "argument binding has room for max_parameters");
    static_assert(DefaultCount <= Count, "a default belongs to a parameter");
  }

  // A callable without parameters, made per call.
  constexpr FunctionSpec(const char *simple_name, const char *qualified_name, Body function_body)
      : name(simple_name), qualname(qualified_name), binding(Binding::per_call), body(function_body) {}

  const char *name;
  const char *qualname;
  Binding binding;
  std::span<const char *const> parameters;
  std::span<const Kept *const> defaults; // the last parameters' defaults (constants of texts.hpp)
  Body body;

  // Made once per process, by prepare_functions().
  Kept code;            // carries the parameter names for introspection
  Kept parameter_names; // the same names, matched against keywords
  Kept default_values;  // the defaults' tuple, or None
};

struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  FunctionSpec *spec;
  PyObject *name;
  PyObject *qualname;
  PyObject *module;
  PyObject *doc;
  PyObject *defaults;    // a tuple or None
  PyObject *kwdefaults;  // a dict or None
  PyObject *annotations; // a dict, made on first access
  PyObject *globals;     // the module dictionary that the body's global names are read from
  PyObject *context;     // what the body is bound to, or None (a worker's recording context)
};

// Readies the type, the code objects and the defaults of the given specs; -1 with an exception set
// on failure.
int prepare_functions(std::span<FunctionSpec *const> specs);

// A new function with its spec's defaults; `context` is any object or None.
Ref make_function(FunctionSpec &spec, PyObject *globals, PyObject *context);

} // namespace vidarirev
