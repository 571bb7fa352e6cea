// The results box is the worker's list: the user reads, selects and copies it, and never edits it.
#pragma once

#include <pybind11/pybind11.h>

namespace gui::window {

namespace py = pybind11;

// Keys that would change the text (typing, Return, BackSpace, Delete, paste, cut, undo) do
// nothing in `textbox`; moving, selecting with the mouse or Shift and the arrows, Ctrl+C and
// Ctrl+A (select all) work. The box keeps its options and its normal state, so the window's own
// inserts go on as before.
void keep_read_only_to_keyboard(py::handle textbox);

}  // namespace gui::window
