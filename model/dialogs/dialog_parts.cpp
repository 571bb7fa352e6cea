/*
 * Supplies the window, the entry rules and the confirm button from which the settings dialogs are
 * put together. A dialog calls setting_window, adds its widgets, then gives add_confirm_button a
 * callback; that callback reads the entry with typed_text and, if there is text, passes it to
 * store_number. Confirming stores values but leaves the window open.
 */
#include "dialogs/dialog_parts.hpp"

#include "parameters.hpp"

namespace gui::dialogs {

using namespace pybind11::literals;

py::object setting_window(py::handle ctk, const char* geometry) {
    py::object window = ctk.attr("CTkToplevel")();
    window.attr("attributes")("-topmost", true);
    window.attr("title")("設定");
    window.attr("geometry")(geometry);
    // Escape closes the dialog the way its close control does: nothing is stored.
    py::weakref window_ref(window);
    window.attr("bind")("<Escape>", py::cpp_function([window_ref](py::handle /*event*/) {
                            py::object open = window_ref();
                            if (!open.is_none()) open.attr("destroy")();
                        }));
    return window;
}

bool typed_text(py::handle entry, py::object& text) {
    text = entry.attr("get")();
    return !text.equal(py::str(""));
}

void store_number(py::handle PP, const char* key, py::object (*convert)(py::handle), py::handle ss) {
    try {
        // A failed conversion throws before anything is assigned, and the handler then overwrites
        // the previous setting: "abc" leaves 1, not the old value.
        settings_of(PP)[key] = convert(ss);
    } catch (...) {
        settings_of(PP)[key] = py::int_(1);
    }
}

void add_confirm_button(py::handle ctk, py::handle window, int row, std::function<void()> confirm) {
    py::cpp_function button_event_004_A([confirm]() { confirm(); }, py::name("button_event_004_A"));
    py::object button_1 = ctk.attr("CTkButton")(window, "text"_a = "確認",
                                                "command"_a = button_event_004_A,
                                                "font"_a = bold_font(ctk, 15));
    button_1.attr("grid")("row"_a = row, "padx"_a = 50, "pady"_a = py::make_tuple(10, 10));
    // Tk passes an event to a binding but no argument to a button's command, hence two functions
    // around the same confirm.
    py::cpp_function on_enter([confirm](py::handle /*event*/) { confirm(); });
    for (const char* key : {"<Return>", "<KP_Enter>"}) window.attr("bind")(key, on_enter);
}

}  // namespace gui::dialogs
