// The copyright notice viewer.
#pragma once

#include <pybind11/pybind11.h>

namespace gui::actions {

namespace py = pybind11;

// button_event_003_B: copies the notice into the temporary product folder when the copy there is
// missing or out of date, then opens it. It reports its own failures, so it is bound unwrapped.
py::object make_notice_viewer(py::handle globals);

}  // namespace gui::actions
