// The load steps that fill the module's namespace when the host imports GUI.
#pragma once

#include <pybind11/pybind11.h>

namespace gui {

namespace py = pybind11;

void run_load_steps(py::module_ module);

}  // namespace gui
