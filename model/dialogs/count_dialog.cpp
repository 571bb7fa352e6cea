// How many of the closest patents the report analyses.
#include "dialogs/count_dialog.hpp"

#include "bindings.hpp"
#include "dialogs/dialog_parts.hpp"
#include "parameters.hpp"

namespace gui::dialogs {

namespace {

using namespace pybind11::literals;

// The count as the interpreter's int() reads it in base 10.
py::object count_of(py::handle ss) {
    // Surrounding spaces are accepted, so " 12 " gives 12. "12.5" and "abc" raise ValueError,
    // which store_number turns into 1. Sign and size are not limited here: "-3" gives -3.
    auto count = py::reinterpret_steal<py::object>(PyLong_FromUnicodeObject(ss.ptr(), 10));
    if (!count) throw py::error_already_set();
    return count;
}

// What the confirm button stores, unless the dialog has gone before a late Enter arrived.
void store_count(py::handle PP, py::handle entry) {
    if (entry.is_none()) return;
    py::object ss;
    if (typed_text(entry, ss)) store_number(PP, gui::key::closest_patent_count, count_of, ss);
}

}  // namespace

void open_count_dialog(state::HandlerState& s) {
    py::object ctk = bound(s.globals, "customtkinter");
    py::object setting_window = dialogs::setting_window(ctk, "300x130");
    ctk.attr("CTkLabel")(setting_window, "text"_a = "分析最接近專利數量", "font"_a = bold_font(ctk, 15))
        .attr("grid")("row"_a = 1, "sticky"_a = "nsew", "pady"_a = py::make_tuple(10, 10));
    py::object entry = ctk.attr("CTkEntry")(
        setting_window, "placeholder_text"_a = py::str(settings_of(s.PP)[gui::key::closest_patent_count]),
        "width"_a = 300, "height"_a = 30);
    entry.attr("grid")("row"_a = 2, "sticky"_a = "new");

    py::object PP = s.PP;
    py::weakref entry_ref(entry);
    add_confirm_button(ctk, setting_window, 3, [PP, entry_ref] { store_count(PP, entry_ref()); });
}

}  // namespace gui::dialogs
