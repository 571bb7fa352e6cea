// The state that one window's handlers and its poller share.
#pragma once

#include "common/korvath.hpp"
#include "names.hpp"

#include <pybind11/pybind11.h>

#include <memory>

namespace gui::state {

namespace py = pybind11;

// What the handlers share, in one struct, so that the window's end lets go of all of it in one
// statement and a member added here cannot be left holding on.
struct SharedMembers {
    py::object globals;  // the module's namespace: toolkit modules and common objects
    py::object Queue_All_variable;
    py::object Event_All_variable;
    py::object PP;
    common::ButtonBar set_button;
    py::object app;
    py::object textbox;
    common::EntryTable set_table;
    py::object aa;  // the wrapped poller, which re-arms itself
    Names names;    // what the poller passes on every run

    // Jobs whose request reached "起始數據" and whose completion marker the poller has not taken
    // yet. The worker answers requests in order, so while more than one is outstanding, what
    // arrives belongs to a list the user has already replaced by pressing again.
    int outstanding_jobs = 0;
    // The results box ends with "完成" and no line break; the next line must not be glued to it.
    bool ends_with_completion = false;
};

struct HandlerState : SharedMembers {
    // Drops every member. The handlers own this state and the window owns the handlers, so the
    // state and the window keep each other alive through references the collector cannot see;
    // the window's end is where that loop is cut. Handlers that Tk still runs afterwards, even
    // while the members are going, find the state released and do nothing.
    void release() {
        released_ = true;
        static_cast<SharedMembers&>(*this) = SharedMembers();
    }
    bool released() const { return released_; }

private:
    bool released_ = false;
};

using SharedState = std::shared_ptr<HandlerState>;
using HandlerBody = void (*)(HandlerState&);

// One handler of the window, named for tracebacks, already wrapped by try_except_log.
py::object make_handler(const SharedState& state, const char* name, HandlerBody body);

}  // namespace gui::state
