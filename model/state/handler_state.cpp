#include "state/handler_state.hpp"

#include <pybind11/eval.h>

#include <string>

namespace gui::state {

py::object make_handler(const SharedState& state, const char* name, HandlerBody body) {
    py::cpp_function run(
        [state, body]() {
            if (!state->released()) body(*state);
        },
        py::name(name));
    // The wrapper logs a failure under the handler's __qualname__, and a function made in C++
    // reports one built from pybind11's internal record type. A one-line Python function of the
    // handler's own name carries the name into the log and the traceback instead.
    py::dict scope;
    scope["run"] = run;
    py::exec(py::str("def " + std::string(name) + "():\n    run()\n"), scope);
    return common::wrap(state->globals, scope[name]);
}

}  // namespace gui::state
