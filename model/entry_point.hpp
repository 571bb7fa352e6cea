// The module's entry function GUI(Queue_All_variable, Event_All_variable).
#pragma once

#include <pybind11/pybind11.h>

namespace gui {

namespace py = pybind11;

// A new function object GUI bound to this module, whose namespace it reads at every call.
py::object make_entry_function(py::module_ module);

}  // namespace gui
