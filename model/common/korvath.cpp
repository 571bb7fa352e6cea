#include "common/korvath.hpp"

#include "bindings.hpp"

namespace gui::common {

void bind_common_module(py::dict ns) {
    py::object korvath = py::module_::import("korvath通用模組");
    ns["korvath"] = korvath;

    // The widget classes are attributes of this instance, not of the module, so it must exist
    // before the loop below. If a step throws, the names bound before it stay bound.
    py::object customtkinter_model = korvath.attr("Customtkinter_Model")();
    ns["customtkinter_model"] = customtkinter_model;
    for (const char* name : {"Entry_Table", "Set_Table", "Set_Button", "CTkCalendar"}) {
        ns[name] = customtkinter_model.attr(name);
    }

    py::object try_except = korvath.attr("Try_Except_Model")();
    ns["try_except"] = try_except;
    ns["try_except_log"] = try_except.attr("try_except_log");
}

py::object wrap(py::handle globals, py::object handler) {
    return bound(globals, "try_except_log")(handler);
}

EntryTable::EntryTable(py::handle globals, py::handle parent)
    : table_(bound(globals, "Set_Table")(parent)) {}

void EntryTable::add_entry_name(const char* name) { table_.attr("add_entry_name")(name); }

py::object EntryTable::get(const char* name) { return table_.attr("get")(name); }

py::object EntryTable::get_if_known(const char* name) {
    try {
        return get(name);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

void EntryTable::set(const char* name, py::handle value) { table_.attr("set")(name, value); }

void EntryTable::delete_all() { table_.attr("delete_all")(); }

ButtonBar::ButtonBar(py::handle globals) : bar_(bound(globals, "Set_Button")()) {}

void ButtonBar::add_button(py::handle parent, py::dict options) {
    bar_.attr("add_button")(parent, **options);
}

// The poller reads and writes a label through these on every run, hence the window's names.
py::object ButtonBar::cget(Names& names, std::string_view button_name, std::string_view option) {
    return bar_.attr(names("cget"))(names(button_name), names(option));
}

void ButtonBar::configure_text(Names& names, std::string_view button_name, py::handle text) {
    py::dict options;
    // The option is passed through a dict because its keyword, like the other texts here, comes
    // from names.
    options[names("text")] = text;
    bar_.attr(names("configure"))(names(button_name), **options);
}

}  // namespace gui::common
