#include "guards.hpp"

namespace gui::guard {

void print_line(const std::string& prefix, py::handle error) {
    py::object print = py::module_::import("builtins").attr("print");
    print(py::str(prefix.c_str()) + py::str(error));
}

void write_red_line(py::handle textbox, py::handle end, const char* handler, py::handle error) {
    // The box may end in a line without its break (the poller's "完成"); the red line must not
    // be glued to it.
    py::object last = textbox.attr("get")("end-2c", "end-1c");
    if (!last.equal(py::str("")) && !last.equal(py::str("\n"))) textbox.attr("insert")(end, "\n");
    textbox.attr("insert")(end, py::str(std::string(handler) + "函數出現錯誤\n"), "red_tag");
    textbox.attr("insert")(end, py::str(error) + py::str("\n"));
}

}  // namespace gui::guard
