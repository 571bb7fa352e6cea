// The product's bold heading font, shared by the main window and the settings dialogs.
#pragma once

#include <pybind11/pybind11.h>

namespace gui {

namespace py = pybind11;

// A CTkFont of the product's Chinese UI family, bold, at `size` points.
inline py::object bold_font(py::handle ctk, int size) {
    using namespace pybind11::literals;
    return ctk.attr("CTkFont")("family"_a = "Microsoft JhengHei", "size"_a = size, "weight"_a = "bold");
}

}  // namespace gui
