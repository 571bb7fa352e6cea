// A short label that names what an icon button does, shown while the pointer rests on it.
#pragma once

#include <pybind11/pybind11.h>

namespace gui::window {

namespace py = pybind11;

// After the pointer has rested on `widget` for half a second, a small borderless window with
// `text` appears below it; leaving the widget or pressing it takes the label away. The widget's
// own options are left as they are: the tooltip only adds bindings.
void attach_tooltip(py::handle tkinter, py::handle widget, const char* text);

}  // namespace gui::window
