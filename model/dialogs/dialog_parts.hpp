// What the two settings dialogs share: the window itself with its Escape key, the typed number,
// and the confirm button with its Enter key.
#pragma once

#include "fonts.hpp"

#include <pybind11/pybind11.h>

#include <functional>

namespace gui::dialogs {

namespace py = pybind11;

// A new modeless, topmost "設定" window of the given geometry; Escape closes it unconfirmed.
py::object setting_window(py::handle ctk, const char* geometry);

// What the user typed, or nothing when the entry only shows its greyed hint (the stored value):
// confirming an empty entry keeps that value.
bool typed_text(py::handle entry, py::object& text);

// Stores what `convert` reads from the typed text under `key`; text it cannot read (or a store
// that fails) stores the integer 1, silently.
void store_number(py::handle PP, const char* key, py::object (*convert)(py::handle), py::handle ss);

// The "確認" button in grid row `row`; Enter anywhere in the dialog presses it too. The
// dialog's widgets reach the confirm step through weak references only, so a closed dialog is
// freed with its widgets.
void add_confirm_button(py::handle ctk, py::handle window, int row, std::function<void()> confirm);

}  // namespace gui::dialogs
