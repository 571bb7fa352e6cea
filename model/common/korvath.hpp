// Every call into the product family's common widget module korvath通用模組: the entry table,
// the button bar and the handler wrapper. Nothing else in the module talks to it directly.
#pragma once

#include "names.hpp"

#include <pybind11/pybind11.h>

#include <string_view>

namespace gui::common {

namespace py = pybind11;

// Load steps: import the module as korvath and bind what the window takes from it.
void bind_common_module(py::dict ns);

// The handler in the form that may be bound to a button or a timer.
py::object wrap(py::handle globals, py::object handler);

// The table of named text entries.
class EntryTable {
public:
    EntryTable() = default;
    EntryTable(py::handle globals, py::handle parent);

    void add_entry_name(const char* name);
    py::object get(const char* name);
    // get for a name the table may never have been given: None where the table answers it
    // with an error of the Exception family (the common module raises KeyError).
    py::object get_if_known(const char* name);
    void set(const char* name, py::handle value);
    void delete_all();

private:
    py::object table_;
};

// The bar of buttons, addressed later by their names.
class ButtonBar {
public:
    ButtonBar() = default;
    explicit ButtonBar(py::handle globals);

    // options: the keyword options of add_button, in the order given.
    void add_button(py::handle parent, py::dict options);
    py::object cget(Names& names, std::string_view button_name, std::string_view option);
    void configure_text(Names& names, std::string_view button_name, py::handle text);

private:
    py::object bar_;
};

}  // namespace gui::common
