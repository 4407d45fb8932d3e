// The recording screen: construction with its status label, is_downloading and stop, and the
// label and visibility helpers that the recording paths share.
#include "screen.hpp"
#include "callables.hpp"
#include "connections.hpp"
#include "state_document.hpp"
#include "texts.hpp"

namespace vidarirev {

Ref translate(const Globals &globals, PyObject *phrase) {
  Ref translation = globals[name::translate];
  return translation ? call(translation.get(), phrase) : Ref();
}

int set_status(PyObject *screen, PyObject *text) {
  Ref label = Ref::steal(PyObject_GetItem(screen, name::save_path));
  return label && call_method(label.get(), name::setText, text) ? 0 : -1;
}

int set_translated_status(const Globals &globals, PyObject *screen, PyObject *phrase) {
  Ref label = Ref::steal(PyObject_GetItem(screen, name::save_path));
  Ref text = label ? translate(globals, phrase) : Ref();
  return text && call_method(label.get(), name::setText, text) ? 0 : -1;
}

int hide_screen(PyObject *screen) {
  if (!call_method(screen, name::hide)) {
    return -1;
  }
  return PyObject_SetAttr(screen, name::Shown, Py_False);
}

namespace {

// __init__(self, session)
PyObject *init_screen(Function &function, PyObject *const *args) {
  PyObject *self = args[0];
  const Globals globals(function.globals);
  Ref screen = globals[name::Screen];
  Ref base_init = screen ? attr(screen.get(), name::init_) : Ref();
  if (!base_init || !call(base_init.get(), self, args[1]) ||
      PyObject_SetAttr(self, name::skinName, name::QRBTunecastRecord) < 0) {
    return nullptr;
  }
  Ref label_class = globals[name::Label];
  Ref label = label_class ? call(label_class.get(), text::empty) : Ref();
  if (!label || PyObject_SetItem(self, name::save_path, label.get()) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// is_downloading(self): the comparison's own result, as `==` gives it.
PyObject *is_downloading_body(Function & /*function*/, PyObject *const *args) {
  Ref document = load_state(args[0]);
  Ref state = document ? Ref::steal(PyObject_GetItem(document.get(), name::state)) : Ref();
  return state ? PyObject_RichCompare(state.get(), text::started, Py_EQ) : nullptr;
}

// document["state"] in ("started", "initializing"): a recording that runs, or one that waits for
// its server's answer and would run once it comes.
int is_active(PyObject *document) {
  Ref state = Ref::steal(PyObject_GetItem(document, name::state));
  const int started = state ? compare(state.get(), text::started, Py_EQ) : -1;
  return started != 0 ? started : compare(state.get(), text::initializing, Py_EQ);
}

// stop(self, expected_id=None): ends the active recording, or the one named, by writing the
// stopped document; the outcome goes to the label and the screen is hidden either way. A
// recording that still waits for its server's answer is stopped like a running one, and a direct
// one of this process has its connections ended.
PyObject *stop_body(Function &function, PyObject *const *args) {
  PyObject *self = args[0];
  const Globals globals(function.globals);
  Ref document = load_state(self);
  if (!document) {
    return nullptr;
  }
  Ref expected_id = Ref::borrow(args[1]);
  if (expected_id.get() == Py_None) {
    const int active = is_active(document.get());
    if (active < 0) {
      return nullptr;
    }
    if (!active) {
      if (hide_screen(self) < 0) {
        return nullptr;
      }
      Py_RETURN_NONE;
    }
    expected_id = Ref::steal(PyObject_GetItem(document.get(), name::download_id));
    if (!expected_id) {
      return nullptr;
    }
  }
  int matches = is_active(document.get());
  Ref download_id;
  if (matches > 0) {
    download_id = Ref::steal(PyObject_GetItem(document.get(), name::download_id));
    matches = download_id ? compare(download_id.get(), expected_id.get(), Py_EQ) : -1;
  }
  if (matches < 0) {
    return nullptr;
  }
  // A direct recording whose station has not answered yet cannot notice the stop before the answer
  // comes: its connections are ended (see direct_stream.cpp).
  if (matches && (save_state(self, stopped_document()) < 0 || end_named_connections(download_id.get()) < 0)) {
    return nullptr;
  }
  if (set_translated_status(globals, self, matches ? text::ui_stopped : text::ui_mismatch) < 0 ||
      hide_screen(self) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

constexpr const char *init_parameters[] = {"self", "session"};
constexpr const char *self_parameter[] = {"self"};
constexpr const char *stop_parameters[] = {"self", "expected_id"};
constexpr const Kept *stop_defaults[] = {&constant::none};

} // namespace

namespace callable {
FunctionSpec init{"__init__", "QRBTunecastRecord.__init__", Binding::method, init_parameters, init_screen};
FunctionSpec is_downloading{"is_downloading", "QRBTunecastRecord.is_downloading", Binding::method, self_parameter,
                            is_downloading_body};
FunctionSpec stop{"stop", "QRBTunecastRecord.stop", Binding::method, stop_parameters, stop_defaults, stop_body};
} // namespace callable

} // namespace vidarirev
