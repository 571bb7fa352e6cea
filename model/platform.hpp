// Everything that differs between Windows, where the product runs, and other systems. The
// decision is taken at every call from sys.platform, never at build time.
//
// On Windows the product uses its fixed drive folders, Explorer and the file associations. On
// other systems the same folder tree lives under the user's home folder and the desktop's opener
// (xdg-open, or open on macOS) stands in for Explorer and the file associations.
#pragma once

#include <pybind11/pybind11.h>

namespace gui::platform {

namespace py = pybind11;

bool is_windows();

// The command that installs a missing toolkit module for the running interpreter.
py::str install_command(const char* module_name);

// The product's folder and its working folder inside it, in the order they are created.
py::tuple output_folders();
// The temporary folder and the product's folder inside it, for working copies.
py::tuple temporary_folders();
// Where the copyright notice's working copy lies.
py::str notice_copy();

// A file of the resource folder beside the module file; worked out again at every use.
py::str resource(py::handle globals, const char* file_name);

// The window icon: the .ico on Windows; elsewhere Tk cannot read an .ico, so the PNG logo.
void set_window_icon(py::handle globals, py::handle app);

// Shows the working folder in the file manager; the child process is not followed.
void open_working_folder(py::handle globals);
// Opens a document with the application the desktop associates with it.
void open_document(py::handle globals, py::handle path);

}  // namespace gui::platform
