/*
 * Makes the window's handlers and ends their shared state; each handler owns a share of it and
 * does nothing once it is released.
 */
#include "window/handler_state.hpp"

namespace gui::window {

void HandlerState::release() {
    // Set first, because dropping a reference below can run Python code that calls a handler.
    released_ = true;
    aa = py::object();
    set_table = common::EntryTable();
    textbox = py::object();
    app = py::object();
    set_button = common::ButtonBar();
    PP = py::object();
    Event_All_variable = py::object();
    Queue_All_variable = py::object();
    globals = py::dict();
}

py::object make_handler(const SharedState& state, const char* name, HandlerBody body) {
    py::cpp_function handler(
        [state, body]() {
            if (!state->released()) body(*state);
        },
        py::name(name));
    return common::wrap(state->globals, handler);
}

}  // namespace gui::window
