// Load steps: bind the toolkit and standard modules, the common widget module and what it
// provides, then the settings class and the entry function. The toolkit modules get one install
// attempt each, because a first-time user may not have them yet.
#include "load.hpp"

#include "bindings.hpp"
#include "common/korvath.hpp"
#include "entry_point.hpp"
#include "parameters.hpp"
#include "platform.hpp"

// The build sets the package version; a build outside the packaging (a syntax check) has none.
#ifndef ZELQ_VERSION
#define ZELQ_VERSION "0+unknown"
#endif

namespace gui {

namespace {

py::object import_from(const char* package, const char* name) {
    py::object fromlist = py::make_tuple(name);
    auto module = py::reinterpret_steal<py::object>(
        PyImport_ImportModuleLevel(package, nullptr, nullptr, fromlist.ptr(), 0));
    if (!module) throw py::error_already_set();
    return module.attr(name);
}

bool try_to_bind(py::dict ns, const char* name) {
    try {
        ns[name] = py::module_::import(name);
        return true;
    } catch (py::error_already_set&) {
        return false;  // any kind of failure: the caller tries the next way
    }
}

// Import the module; failing that, run its install command and import again; failing that,
// tell the user what to install and wait for one line, leaving the name unbound.
void bind_with_install_fallback(py::dict ns, const char* name) {
    if (try_to_bind(ns, name)) return;
    try {
        bound(ns, "os").attr("system")(platform::install_command(name));
        if (try_to_bind(ns, name)) return;
    } catch (py::error_already_set&) {
    }
    py::object builtins = py::module_::import("builtins");
    builtins.attr("print")(py::str("請安裝 ") + platform::install_command(name));
    ns["no"] = builtins.attr("input")("");
}

}  // namespace

void run_load_steps(py::module_ module) {
    py::dict ns = module.attr("__dict__");
    ns["os"] = py::module_::import("os");
    bind_with_install_fallback(ns, "tkinter");
    bind_with_install_fallback(ns, "customtkinter");
    ns["webbrowser"] = py::module_::import("webbrowser");
    ns["shutil"] = py::module_::import("shutil");
    ns["Image"] = import_from("PIL", "Image");
    ns["subprocess"] = py::module_::import("subprocess");
    common::bind_common_module(ns);
    ns["Parameters"] = make_parameters_class();
    ns["GUI"] = make_entry_function(module);
    ns["__version__"] = ZELQ_VERSION;
}

}  // namespace gui
