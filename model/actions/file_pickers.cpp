// The chosen paths are shown in the entry table as the dialog returned them; Cancel (an empty
// answer) leaves the table as it was.
#include "actions/file_pickers.hpp"

#include "bindings.hpp"
#include "chosen_files.hpp"

namespace gui::actions {

namespace {

using namespace pybind11::literals;

void choose_file_into(state::HandlerState& s, const char* entry_name) {
    bound(s.globals, "tkinter");  // the dialog is Tk's, so Tk's module must be there
    py::object file_path =
        py::module_::import("tkinter.filedialog").attr("askopenfilename")("title"_a = "選擇檔案");
    if (!file_path.equal(py::str(""))) s.set_table.set(entry_name, file_path);
}

}  // namespace

void clear_table(state::HandlerState& s) { s.set_table.delete_all(); }

void choose_template(state::HandlerState& s) { choose_file_into(s, chosen::template_file); }

void choose_patent_file(state::HandlerState& s) { choose_file_into(s, chosen::patent_file); }

}  // namespace gui::actions
