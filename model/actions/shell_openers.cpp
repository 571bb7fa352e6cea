#include "actions/shell_openers.hpp"

#include "bindings.hpp"
#include "guards.hpp"
#include "platform.hpp"

#include <string>

// The build sets the server; a compile outside it (a syntax check) gets the build's default.
#ifndef ZELQ_HELP_SERVER
#define ZELQ_HELP_SERVER "www.zelq.example"
#endif

namespace gui::actions {

namespace {

// The help server is a build setting; the path is the product's page on it.
const std::string help_page = std::string(ZELQ_HELP_SERVER) + "/ZELQ專利檢索軟體";

}  // namespace

void open_working_folder(state::HandlerState& s) { platform::open_working_folder(s.globals); }

// https first; http only when the first attempt raises (a browser that did not start is no
// reason to try again).
void open_help_page(state::HandlerState& s) {
    py::object open = bound(s.globals, "webbrowser").attr("open");
    bool opened = false;
    guard::silently([&] {
        open(py::str("https://" + help_page));
        opened = true;
    });
    if (!opened) open(py::str("http://" + help_page));
}

}  // namespace gui::actions
