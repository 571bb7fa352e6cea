// The main window: what GUI(Queue_All_variable, Event_All_variable) does.
#pragma once

#include <pybind11/pybind11.h>

namespace gui::window {

namespace py = pybind11;

// Builds the window, runs it until the user closes it, then tells the worker side.
void run_main_window(py::module_ module, py::object queues, py::object events);

}  // namespace gui::window
