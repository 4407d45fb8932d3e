// The module shell: its definition, the create and exec slots, the process-wide load state, the
// imports that become module globals, and the screen class with its skin.
#include "callables.hpp"
#include "python.hpp"
#include "texts.hpp"

#include <array>
#include <cstdint>

namespace vidarirev {
namespace {

// Process-wide load state: the module belongs to the first interpreter that creates it, and a
// module that has executed is kept so that a re-import finds the same object.
int64_t owning_interpreter = -1;
Kept stored_module;

// Every callable of the module: the screen class's methods in class order, the module function,
// and the ones that a call makes for its thread.
constexpr std::array callables = {
    &callable::init,           &callable::load_state,          &callable::save_state,
    &callable::is_downloading, &callable::download_hls_stream, &callable::record,
    &callable::stop,           &callable::is_hls_stream,       &callable::download_stream,
    &callable::hls_probe,
};

// One import of the module's import table: a whole module (no names) or names from a module.
struct Import {
  const Kept *module;
  int level;
  std::array<const Kept *, 3> names;
};
const std::array imports = {
    Import{.module = &name::init_, .level = 1, .names = {&name::translate}}, // the package's own module
    Import{.module = &name::os, .level = 0, .names = {}},
    Import{.module = &name::time, .level = 0, .names = {}},
    Import{.module = &name::json, .level = 0, .names = {}},
    Import{.module = &name::uuid, .level = 0, .names = {}},
    Import{.module = &name::requests, .level = 0, .names = {}},
    Import{.module = &name::threading, .level = 0, .names = {}},
    Import{.module = &name::subprocess, .level = 0, .names = {}},
    Import{.module = &name::enigma, .level = 0, .names = {&name::eTimer}},
    Import{.module = &name::components_label, .level = 0, .names = {&name::Label}},
    Import{.module = &name::screens_screen, .level = 0, .names = {&name::Screen}},
    Import{.module = &name::components_pixmap, .level = 0, .names = {&name::Pixmap}},
    Import{.module = &name::components_config, .level = 0, .names = {&name::config}},
    Import{.module = &name::variable, .level = 1, .names = {&name::plugin_name, &name::plugin_path, &name::state_file}},
};

// `from module import wanted`: the module's attribute, else the submodule of that name already in
// sys.modules, else ImportError.
Ref import_from(PyObject *module, PyObject *wanted) {
  Ref value = attr(module, wanted);
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
    return value;
  }
  PyErr_Clear();
  Ref module_name = attr(module, name::name_);
  Ref full_name = module_name ? join_text(module_name, text::dot, wanted) : Ref();
  Ref submodule = full_name ? Ref::steal(PyImport_GetModule(full_name.get())) : Ref();
  if (!submodule) {
    PyErr_Format(PyExc_ImportError, message::cannot_import_name, wanted);
  }
  return submodule;
}

// One entry of the import table through the builtin __import__, as an import statement runs it,
// binding each name in the module dictionary the moment it is obtained.
int run_import(const Globals &globals, const Import &entry) {
  size_t count = 0;
  while (count < entry.names.size() && entry.names[count]) {
    ++count;
  }
  Ref from_list = count > 0 ? tuple_of(std::span(entry.names).first(count)) : Ref::borrow(Py_None);
  Ref import = from_list ? attr(py::builtins, name::import_) : Ref();
  Ref level = import ? Ref::steal(PyLong_FromLong(entry.level)) : Ref();
  if (!level) {
    return -1;
  }
  Ref module = call(import.get(), *entry.module, globals.dict(), globals.dict(), from_list, level);
  if (!module) {
    return -1;
  }
  if (count == 0) {
    return PyDict_SetItem(globals.dict(), *entry.module, module.get());
  }
  for (size_t i = 0; i < count; ++i) {
    Ref value = import_from(module.get(), *entry.names[i]);
    if (!value || PyDict_SetItem(globals.dict(), *entry.names[i], value.get()) < 0) {
      return -1;
    }
  }
  return 0;
}

// namespace[name] = a new function of `spec`, bound to nothing.
int bind_function(FunctionSpec &spec, const Globals &globals, PyObject *namespace_) {
  Ref function = make_function(spec, globals.dict(), Py_None);
  Ref function_name = function ? attr(function.get(), name::name_) : Ref();
  return function_name ? PyObject_SetItem(namespace_, function_name.get(), function.get()) : -1;
}

// The skin text: `with open(skinfile, "r") as f: skin = f.read()`. An empty result with no
// exception set means the with block suppressed the read's error and `skin` stays unbound.
Ref read_skin(const Globals &globals, PyObject *skinfile) {
  Ref file = open_file(globals, skinfile, text::mode_read);
  Ref content;
  if (!file || with_block(file.get(), [&content](PyObject *stream) {
                 content = call_method(stream, name::read);
                 return content ? 0 : -1;
               }) < 0) {
    return {};
  }
  return content;
}

// `class QRBTunecastRecord(Screen):` with the skin read once and the methods in class order.
int create_screen_class(const Globals &globals) {
  Ref screen = globals[name::Screen];
  Ref bases = screen ? tuple(screen) : Ref();
  if (!bases) {
    return -1;
  }
  auto *metaclass = reinterpret_cast<PyObject *>(Py_TYPE(screen.get()));
  Ref prepare = optional_attr(metaclass, name::prepare_);
  if (!prepare && PyErr_Occurred()) {
    return -1;
  }
  Ref namespace_ = prepare ? call(prepare.get(), name::QRBTunecastRecord, bases) : Ref::steal(PyDict_New());
  if (!namespace_ || PyObject_SetItem(namespace_.get(), name::module_, text::module_name) < 0 ||
      PyObject_SetItem(namespace_.get(), name::qualname_, name::QRBTunecastRecord) < 0) {
    return -1;
  }
  Ref plugin_path = globals[name::plugin_path];
  Ref skinfile = plugin_path ? join_text(plugin_path, text::skin_file_name) : Ref();
  if (!skinfile || PyObject_SetItem(namespace_.get(), name::skinfile, skinfile.get()) < 0) {
    return -1;
  }
  Ref skin = read_skin(globals, skinfile.get());
  if (!skin && PyErr_Occurred()) {
    return -1;
  }
  // No skin and no exception: the with block suppressed the read's error, and `skin` stays unbound.
  if (skin && PyObject_SetItem(namespace_.get(), name::skin, skin.get()) < 0) {
    return -1;
  }
  for (FunctionSpec *spec : callables) {
    if (spec->binding == Binding::method && bind_function(*spec, globals, namespace_.get()) < 0) {
      return -1;
    }
  }
  Ref screen_class = call(metaclass, name::QRBTunecastRecord, bases, namespace_);
  return screen_class ? PyDict_SetItem(globals.dict(), name::QRBTunecastRecord, screen_class.get()) : -1;
}

// Steps after the module is stored; any failure leaves an exception set.
int populate(PyObject *module, bool &entered_sys_modules) {
  PyObject *dict = PyModule_GetDict(module);
  if (create_constants() < 0 || py::find_builtins() < 0 || PyDict_SetItem(dict, name::builtins_, py::builtins) < 0) {
    return -1;
  }
  // The interpreter's version (Py_Version is laid out as PY_VERSION_HEX) against the headers'.
  const auto major = static_cast<int>((Py_Version >> 24) & 0xff);
  const auto minor = static_cast<int>((Py_Version >> 16) & 0xff);
  if ((major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) &&
      PyErr_WarnFormat(PyExc_RuntimeWarning, 1, message::version_mismatch, PY_MAJOR_VERSION, PY_MINOR_VERSION,
                       VIDARIREV_MODULE_NAME, "does not match", major, minor) < 0) {
    return -1;
  }
  if (prepare_functions(callables) < 0) {
    return -1;
  }
  PyObject *modules = PyImport_GetModuleDict();
  const int present = PyDict_Contains(modules, text::module_name);
  if (present < 0 || (present == 0 && PyDict_SetItem(modules, text::module_name, module) < 0)) {
    return -1;
  }
  entered_sys_modules = present == 0;
  const Globals globals(dict);
  for (const Import &entry : imports) {
    if (run_import(globals, entry) < 0) {
      return -1;
    }
  }
  if (create_screen_class(globals) < 0) {
    return -1;
  }
  for (FunctionSpec *spec : callables) {
    if (spec->binding == Binding::module_function && bind_function(*spec, globals, dict) < 0) {
      return -1;
    }
  }
  return 0;
}

PyObject *create_module(PyObject *spec, PyModuleDef * /*definition*/) {
  const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) {
    return nullptr;
  }
  if (owning_interpreter == -1) {
    owning_interpreter = current;
  } else if (current != owning_interpreter) {
    PyErr_SetString(PyExc_ImportError, message::interpreter_change);
    return nullptr;
  }
  if (stored_module) {
    return Ref::borrow(stored_module).release();
  }
  if (create_constants() < 0) {
    return nullptr;
  }
  Ref module_name = attr(spec, name::spec_name);
  Ref module = module_name ? Ref::steal(PyModule_NewObject(module_name.get())) : Ref();
  if (!module) {
    return nullptr;
  }
  // The spec's attributes, as importlib's module_from_spec sets them after this slot: a loader
  // that calls the slot itself (spec.loader.create_module(spec), then exec_module) still gets them.
  struct Copy {
    const Kept *from;
    const Kept *to;
    bool none_too;
  };
  for (const Copy &copy : {Copy{.from = &name::loader, .to = &name::loader_, .none_too = true},
                           Copy{.from = &name::origin, .to = &name::file_, .none_too = true},
                           Copy{.from = &name::parent, .to = &name::package_, .none_too = true},
                           Copy{.from = &name::submodule_search_locations, .to = &name::path_, .none_too = false}}) {
    Ref value = optional_attr(spec, *copy.from);
    if (!value && PyErr_Occurred()) {
      return nullptr;
    }
    if (value && (copy.none_too || value.get() != Py_None) &&
        PyObject_SetAttr(module.get(), *copy.to, value.get()) < 0) {
      return nullptr;
    }
  }
  return module.release();
}

int exec_module(PyObject *module) {
  if (stored_module) {
    if (stored_module == module) {
      return 0;
    }
    PyErr_SetString(PyExc_RuntimeError, message::reinitialisation);
    return -1;
  }
  stored_module.keep(Ref::borrow(module));
  bool entered_sys_modules = false;
  if (populate(module, entered_sys_modules) == 0) {
    return 0;
  }
  // A failed load leaves nothing behind that a later import could mistake for a loaded module.
  PendingError error = PendingError::take();
  if (entered_sys_modules) {
    PyObject *modules = PyImport_GetModuleDict();
    if (PyDict_GetItemWithError(modules, text::module_name) == module) {
      PyDict_DelItem(modules, text::module_name);
    }
    PyErr_Clear(); // the entry stays only if it cannot be removed; the load's own error goes on
  }
  stored_module.clear();
  error.restore();
  return -1;
}

// The interpreters slot says what the import machinery assumes without it: an interpreter that
// shares the main one's GIL gets as far as the create slot, which refuses every interpreter but
// the first with its own message; one with a GIL of its own is refused by the machinery first.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_module)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
    {0, nullptr},
};

// The exec slot binds the module's callables, so the definition has no functions of its own; what
// the module keeps is the process's (see the load state above), so it has no state of its own.
PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = VIDARIREV_MODULE_NAME,
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

} // namespace

} // namespace vidarirev

PyMODINIT_FUNC PyInit_vidarirev() {
  return PyModuleDef_Init(&vidarirev::module_definition);
}
