// The one function type behind every callable of the module: the module function, the methods of
// the screen class and each recording's worker. It binds as a method, takes its arguments by
// position or keyword under its parameter names, and carries the attributes that introspection
// reads from a Python function.
#pragma once

#include "ref.hpp"

#include <span>

namespace vidarirev {

struct Function;

// A body receives its arguments bound in parameter order, defaults filled in (borrowed).
using Body = PyObject *(*)(Function &function, PyObject *const *arguments);

// What is fixed about a callable. The code object is made once per process.
struct FunctionSpec {
  const char *name;
  const char *qualname;
  std::span<const char *const> parameters;
  Body body;
  PyObject *code = nullptr;            // carries the parameter names for introspection
  PyObject *parameter_names = nullptr; // the same names, matched against keywords
};

inline constexpr size_t max_parameters = 5;

struct Function {
  PyObject_HEAD vectorcallfunc vectorcall;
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

// Readies the type and the code objects of the given specs; -1 with an exception set on failure.
int prepare_functions(std::span<FunctionSpec *const> specs);

// A new function; `defaults` is a tuple or None, `context` any object or None.
Ref make_function(FunctionSpec &spec, PyObject *globals, PyObject *defaults, PyObject *context);

} // namespace vidarirev
