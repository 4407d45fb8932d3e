// The module shell: its definition, the create and exec slots, the process-wide load state, the
// imports that become module globals, and the screen class with its skin.
#include "callables.hpp"
#include "python.hpp"

#include <array>
#include <cstdint>

namespace vidarirev {
namespace {

// Process-wide load state: the module belongs to the first interpreter that creates it, and a
// module that has executed is kept so that a re-import finds the same object.
int64_t owning_interpreter = -1;
PyObject *stored_module; // strong reference, or null

// Class order of the methods, with the defaults each one takes.
struct Method {
  FunctionSpec *spec;
  PyObject *const *defaults; // a constant tuple, or null for none
};
constexpr std::array methods = {
    Method{&callable::init, nullptr},
    Method{&callable::load_state, nullptr},
    Method{&callable::save_state, nullptr},
    Method{&callable::is_downloading, nullptr},
    Method{&callable::download_hls_stream, nullptr},
    Method{&callable::record, &constant::record_defaults},
    Method{&callable::stop, &constant::stop_defaults},
};

constexpr std::array<FunctionSpec *, 10> all_callables = {
    &callable::init,
    &callable::load_state,
    &callable::save_state,
    &callable::is_downloading,
    &callable::stop,
    &callable::record,
    &callable::download_stream,
    &callable::is_hls_stream,
    &callable::hls_probe,
    &callable::download_hls_stream,
};

// One import of the module's import table: a whole module (no names) or names from a module.
struct Import {
  PyObject *const *module;
  int level;
  std::array<PyObject *const *, 3> names;
};
const std::array imports = {
    Import{&name::package_init, 1, {&name::translate}},
    Import{&name::os, 0, {}},
    Import{&name::time, 0, {}},
    Import{&name::json, 0, {}},
    Import{&name::uuid, 0, {}},
    Import{&name::requests, 0, {}},
    Import{&name::threading, 0, {}},
    Import{&name::subprocess, 0, {}},
    Import{&name::enigma, 0, {&name::eTimer}},
    Import{&name::components_label, 0, {&name::Label}},
    Import{&name::screens_screen, 0, {&name::Screen}},
    Import{&name::components_pixmap, 0, {&name::Pixmap}},
    Import{&name::components_config, 0, {&name::config}},
    Import{&name::variable, 1, {&name::plugin_name, &name::plugin_path, &name::state_file}},
};

int make_text(PyObject *&slot, const char *value) {
  if (!slot) {
    slot = PyUnicode_InternFromString(value);
  }
  return slot ? 0 : -1;
}

template <class... Items> int make_tuple(PyObject *&slot, const Items &...items) {
  if (!slot) {
    slot = keep_forever(tuple(items...));
  }
  return slot ? 0 : -1;
}

template <class Make> int make_number(PyObject *&slot, Make make) {
  if (!slot) {
    slot = make();
  }
  return slot ? 0 : -1;
}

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
  Ref from_list = Ref::borrow(Py_None);
  if (count > 0) {
    from_list = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!from_list) {
      return -1;
    }
    for (size_t i = 0; i < count; ++i) {
      PyTuple_SET_ITEM(from_list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(*entry.names[i]));
    }
  }
  Ref import = attr(builtins_module, name::import_);
  Ref level = Ref::steal(PyLong_FromLong(entry.level));
  if (!import || !level) {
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
  if (skin ? PyObject_SetItem(namespace_.get(), name::skin, skin.get()) < 0 : PyErr_Occurred() != nullptr) {
    return -1;
  }
  for (const Method &method : methods) {
    Ref function = make_function(*method.spec, globals.dict(), method.defaults ? *method.defaults : Py_None, Py_None);
    Ref method_name = function ? attr(function.get(), name::name_) : Ref();
    if (!method_name || PyObject_SetItem(namespace_.get(), method_name.get(), function.get()) < 0) {
      return -1;
    }
  }
  Ref screen_class = call(metaclass, name::QRBTunecastRecord, bases, namespace_);
  return screen_class ? PyDict_SetItem(globals.dict(), name::QRBTunecastRecord, screen_class.get()) : -1;
}

// Steps after the module is stored; any failure leaves an exception set.
int populate(PyObject *module, bool &entered_sys_modules) {
  Ref builtins = Ref::steal(PyImport_AddModuleRef("builtins"));
  if (!builtins) {
    return -1;
  }
  if (!builtins_module) {
    builtins_module = keep_forever(builtins.copy());
  }
  PyObject *dict = PyModule_GetDict(module);
  if (PyDict_SetItemString(dict, "__builtins__", builtins.get()) < 0) {
    return -1;
  }
  const auto major = static_cast<int>((Py_Version >> 24) & 0xff);
  const auto minor = static_cast<int>((Py_Version >> 16) & 0xff);
  if ((major != 3 || minor != 13) && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, message::version_mismatch, 3, 13,
                                                      "vidarirev", "does not match", major, minor) < 0) {
    return -1;
  }
  if (create_constants() < 0 || prepare_functions(all_callables) < 0) {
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
  Ref is_hls_stream = make_function(callable::is_hls_stream, dict, Py_None, Py_None);
  return is_hls_stream ? PyDict_SetItem(dict, name::is_hls_stream, is_hls_stream.get()) : -1;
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
    return Py_NewRef(stored_module);
  }
  Ref module_name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  Ref module = module_name ? Ref::steal(PyModule_NewObject(module_name.get())) : Ref();
  if (!module) {
    return nullptr;
  }
  struct Copy {
    const char *from;
    const char *to;
    bool none_too;
  };
  for (const Copy &copy :
       {Copy{"loader", "__loader__", true}, Copy{"origin", "__file__", true}, Copy{"parent", "__package__", true},
        Copy{"submodule_search_locations", "__path__", false}}) {
    Ref value = optional_attr(spec, copy.from);
    if (!value && PyErr_Occurred()) {
      return nullptr;
    }
    if (value && (copy.none_too || value.get() != Py_None) &&
        PyObject_SetAttrString(module.get(), copy.to, value.get()) < 0) {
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
  stored_module = Py_NewRef(module);
  bool entered_sys_modules = false;
  if (populate(module, entered_sys_modules) == 0) {
    return 0;
  }
  // A failed load leaves nothing behind that a later import could mistake for a loaded module.
  PendingError error;
  if (entered_sys_modules) {
    PyObject *modules = PyImport_GetModuleDict();
    if (PyDict_GetItemWithError(modules, text::module_name) == module) {
      PyDict_DelItem(modules, text::module_name);
    }
    PyErr_Clear(); // the entry stays only if it cannot be removed; the load's own error goes on
  }
  clear_slot(stored_module);
  error.restore();
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_module)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    {0, nullptr},
};

PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "vidarirev", nullptr, 0, no_functions, module_slots, nullptr, nullptr, nullptr,
};

} // namespace

int create_constants() {
#define VIDARIREV_MAKE(id, literal)                                                                                    \
  if (make_text(id, literal) < 0) {                                                                                    \
    return -1;                                                                                                         \
  }
  {
    using namespace name;
    VIDARIREV_NAMES(VIDARIREV_MAKE)
  }
  {
    using namespace text;
    VIDARIREV_TEXTS(VIDARIREV_MAKE)
  }
#undef VIDARIREV_MAKE
  using namespace constant;
  if (make_number(zero, [] { return PyLong_FromLong(0); }) < 0 ||
      make_number(chunk_size, [] { return PyLong_FromLong(8192); }) < 0 ||
      make_number(progress_spacing, [] { return PyFloat_FromDouble(0.5); }) < 0 ||
      make_number(state_read_spacing, [] { return PyFloat_FromDouble(0.1); }) < 0 ||
      make_number(hls_spacing, [] { return PyLong_FromLong(1); }) < 0 ||
      make_number(seconds_per_hour, [] { return PyLong_FromLong(3600); }) < 0 ||
      make_number(seconds_per_minute, [] { return PyLong_FromLong(60); }) < 0 ||
      make_number(status_ok, [] { return PyLong_FromLong(200); }) < 0 ||
      make_number(probe_timeout, [] { return PyLong_FromLong(5); }) < 0) {
    return -1;
  }
  if (make_tuple(record_defaults, zero, text::default_station_name) < 0 || make_tuple(stop_defaults, Py_None) < 0 ||
      make_tuple(kw_stream_timeout, name::stream, name::timeout) < 0 ||
      make_tuple(kw_chunk_size, name::chunk_size) < 0 || make_tuple(kw_target_daemon, name::target, name::daemon) < 0 ||
      make_tuple(kw_head_options, name::allow_redirects, name::timeout) < 0 ||
      make_tuple(kw_child_streams, name::stdin, name::stdout, name::stderr, name::process_group) < 0) {
    return -1;
  }
  return 0;
}

} // namespace vidarirev

PyMODINIT_FUNC PyInit_vidarirev() {
  return PyModuleDef_Init(&vidarirev::module_definition);
}
