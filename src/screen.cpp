// The recording screen: construction with its status label, is_downloading and stop, and the
// label and visibility helpers that the recording paths share.
#include "screen.hpp"
#include "callables.hpp"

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

int time_limit_reached(PyObject *recording_duration, PyObject *elapsed_seconds) {
  const int limited = compare(recording_duration, constant::zero, Py_GT);
  return limited > 0 ? compare(elapsed_seconds, recording_duration, Py_GE) : limited;
}

Ref elapsed_text(PyObject *elapsed_seconds) {
  Ref hours_rem = Ref::steal(PyNumber_Divmod(elapsed_seconds, constant::seconds_per_hour));
  if (!hours_rem) {
    return {};
  }
  Ref minutes_seconds = Ref::steal(PyNumber_Divmod(PyTuple_GET_ITEM(hours_rem.get(), 1), constant::seconds_per_minute));
  if (!minutes_seconds) {
    return {};
  }
  Ref hours = Ref::steal(PyNumber_Long(PyTuple_GET_ITEM(hours_rem.get(), 0)));
  Ref minutes = hours ? Ref::steal(PyNumber_Long(PyTuple_GET_ITEM(minutes_seconds.get(), 0))) : Ref();
  Ref seconds = minutes ? Ref::steal(PyNumber_Long(PyTuple_GET_ITEM(minutes_seconds.get(), 1))) : Ref();
  Ref clock = seconds ? call_method(text::elapsed_format, name::format, hours, minutes, seconds) : Ref();
  return clock ? join_text(text::blank, clock) : Ref();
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

// document["state"] == "started"
int is_started(PyObject *document) {
  Ref state = Ref::steal(PyObject_GetItem(document, name::state));
  return state ? compare(state.get(), text::started, Py_EQ) : -1;
}

// stop(self, expected_id=None): ends the active recording, or the one named, by writing the
// stopped document; the outcome goes to the label and the screen is hidden either way.
PyObject *stop_body(Function &function, PyObject *const *args) {
  PyObject *self = args[0];
  const Globals globals(function.globals);
  Ref document = load_state(self);
  if (!document) {
    return nullptr;
  }
  Ref expected_id = Ref::borrow(args[1]);
  if (expected_id.get() == Py_None) {
    const int started = is_started(document.get());
    if (started < 0) {
      return nullptr;
    }
    if (!started) {
      return hide_screen(self) < 0 ? nullptr : Py_NewRef(Py_None);
    }
    expected_id = Ref::steal(PyObject_GetItem(document.get(), name::download_id));
    if (!expected_id) {
      return nullptr;
    }
  }
  int matches = is_started(document.get());
  if (matches > 0) {
    Ref download_id = Ref::steal(PyObject_GetItem(document.get(), name::download_id));
    matches = download_id ? compare(download_id.get(), expected_id.get(), Py_EQ) : -1;
  }
  if (matches < 0) {
    return nullptr;
  }
  if (matches && save_state(self, stopped_document()) < 0) {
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

} // namespace

namespace callable {
FunctionSpec init{"__init__", "QRBTunecastRecord.__init__", init_parameters, init_screen};
FunctionSpec is_downloading{"is_downloading", "QRBTunecastRecord.is_downloading", self_parameter, is_downloading_body};
FunctionSpec stop{"stop", "QRBTunecastRecord.stop", stop_parameters, stop_body};
} // namespace callable

} // namespace vidarirev
