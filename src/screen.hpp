// The screen's status label and visibility, as stop() and the recording paths use them.
#pragma once

#include "python.hpp"

namespace vidarirev {

// _(phrase) with the plugin's translation function.
Ref translate(const Globals &globals, PyObject *phrase);

// screen["save_path"].setText(text), and the same with _(phrase).
int set_status(PyObject *screen, PyObject *text);
int set_translated_status(const Globals &globals, PyObject *screen, PyObject *phrase);

// screen.hide(); screen.Shown = False
int hide_screen(PyObject *screen);

} // namespace vidarirev
