/*
 * Builds the paths, command lines and desktop calls that depend on the system: the Windows form
 * returns early and the general form follows. The folder functions only compute names and create
 * nothing on disk. Functions that take globals look up os, tkinter or subprocess there, so the
 * load steps must have bound those names first.
 */
#include "platform.hpp"

#include "bindings.hpp"

#include <string>

namespace gui::platform {

namespace {

// Names the innermost folder of both trees; the paths built below agree only because they share
// it.
constexpr const char* product = "ZELQ專利檢索軟體";

py::object os_path() { return py::module_::import("os").attr("path"); }

// A folder path with its trailing separator, under the home folder.
py::str home_folder(std::initializer_list<const char*> parts) {
    py::object path = os_path();
    py::object folder = path.attr("expanduser")("~");
    for (const char* part : parts) folder = path.attr("join")(folder, part);
    // Joining an empty last part adds the separator: parts "a" and "b" under /home/u give
    // /home/u/a/b/.
    return path.attr("join")(folder, "");
}

const char* desktop_opener() {
    std::string name = py::str(py::module_::import("sys").attr("platform"));
    return name == "darwin" ? "open" : "xdg-open";
}

// As a list, the path reaches the opener as one argument, spaces included, with no shell to split
// it.
py::list argument_list(const char* program, py::handle argument) {
    py::list arguments;
    arguments.append(program);
    arguments.append(argument);
    return arguments;
}

}  // namespace

bool is_windows() {
    py::object platform = py::module_::import("sys").attr("platform");
    return platform.equal(py::str("win32"));
}

py::str install_command(const char* module_name) {
    std::string name(module_name);
    if (is_windows()) return py::str("py -m pip install " + name);
    py::object interpreter = py::module_::import("sys").attr("executable");
    py::object quote = py::module_::import("shlex").attr("quote");
    // The result is a shell line for os.system, so the interpreter's path is quoted to stay one
    // word; the module name goes in as it is.
    return py::str(quote(interpreter)) + py::str(" -m pip install " + name);
}

py::tuple output_folders() {
    if (is_windows()) return py::make_tuple("C:/korvath/", std::string("C:/korvath/") + product + "/");
    // Outer folder first, because the caller's mkdir makes one level at a time.
    return py::make_tuple(home_folder({"korvath"}), home_folder({"korvath", product}));
}

py::tuple temporary_folders() {
    if (is_windows()) {
        return py::make_tuple("C:/korvath/temp/",
                              std::string("C:/korvath/temp/") + product + "/");
    }
    return py::make_tuple(home_folder({"korvath", "temp"}),
                          home_folder({"korvath", "temp", product}));
}

py::str notice_copy() {
    if (is_windows()) return py::str(std::string("C:\\korvath\\temp\\") + product + "\\版權宣告.pdf");
    // Index 1 is the inner folder of the pair.
    return py::str(os_path().attr("join")(temporary_folders()[1], "版權宣告.pdf"));
}

py::str resource(py::handle globals, const char* file_name) {
    py::object path = bound(globals, "os").attr("path");
    // Needs __file__ in the namespace, which the module's creation copies from the spec's origin.
    py::object directory = path.attr("dirname")(path.attr("abspath")(bound(globals, "__file__")));
    if (is_windows()) return py::str(directory + py::str(std::string("\\格式範本\\") + file_name));
    return py::str(path.attr("join")(directory, "格式範本", file_name));
}

void set_window_icon(py::handle globals, py::handle app) {
    if (is_windows()) {
        app.attr("iconbitmap")(resource(globals, "logo.ico"));
        return;
    }
    using namespace pybind11::literals;
    py::str picture = resource(globals, "logo.png");
    // A picture Tk cannot read raises here, and the icon guard prints it, as for the .ico.
    py::object image = bound(globals, "tkinter").attr("PhotoImage")("master"_a = app, "file"_a = picture);
    // Tk copies the picture into the window manager's hints, so the image may go afterwards.
    app.attr("iconphoto")(true, image);
}

void open_working_folder(py::handle globals) {
    py::object popen = bound(globals, "subprocess").attr("Popen");
    if (is_windows()) {
        popen(std::string("explorer C:\\korvath\\") + product);
        return;
    }
    // Joined without an empty last part, so unlike output_folders() this path has no trailing
    // separator.
    py::object folder = os_path().attr("join")(os_path().attr("expanduser")("~"), "korvath", product);
    popen(argument_list(desktop_opener(), folder));
}

void open_document(py::handle globals, py::handle path) {
    py::object os = bound(globals, "os");
    if (is_windows()) {
        os.attr("startfile")(path);
        return;
    }
    // The opener would start even for a missing file and fail where nobody sees it; say so here,
    // as the file association would.
    if (!os.attr("path").attr("exists")(path).cast<bool>()) {
        py::object missing = py::module_::import("errno").attr("ENOENT");
        // Given error number, text and path, the exception fills errno, strerror and filename as a
        // failed open would.
        py::object error = py::module_::import("builtins").attr("FileNotFoundError")(
            missing, os.attr("strerror")(missing), path);
        // The error must be pending before the throw, since error_already_set takes it from the
        // interpreter.
        PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
        throw py::error_already_set();
    }
    bound(globals, "subprocess").attr("Popen")(argument_list(desktop_opener(), path));
}

}  // namespace gui::platform
