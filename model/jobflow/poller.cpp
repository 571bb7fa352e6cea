// Each run: animate the start button while the busy flag is up, take at most one item from the
// worker, and schedule the next run. The first two steps may fail for reasons of the host's
// making; such a failure only cuts that step short, and the next run tries again. The poller
// runs for as long as the window is open, so every name and text it passes comes from the window's names.
#include "jobflow/poller.hpp"

#include "bindings.hpp"
#include "guards.hpp"
#include "jobflow/channels.hpp"

namespace gui::jobflow {

namespace {

bool label_is(state::HandlerState& s, const char* label) {
    return s.set_button.cget(s.names, animated_button, "text").equal(s.names(label));
}

// "輸出中." → "輸出中.." → "輸出中..." → "輸出中." …; anything else starts the cycle.
void show_busy_state(state::HandlerState& s) {
    py::object flag = channel(s.Event_All_variable, s.names(key::receipt));
    if (flag.attr(s.names("is_set"))().equal(py::bool_(true))) {
        const char* next = "輸出中.";  // also for any other label
        if (label_is(s, "輸出中.")) {
            next = "輸出中..";
        } else if (label_is(s, "輸出中..")) {
            next = "輸出中...";
        } else if (label_is(s, "輸出中...")) {
            next = "輸出中.";
        }
        s.set_button.configure_text(s.names, animated_button, s.names(next));
    } else if (channel(s.Event_All_variable, s.names(key::receipt)).attr(s.names("is_set"))().equal(py::bool_(false))) {
        s.set_button.configure_text(s.names, animated_button, s.names(animated_button));
    }
}

py::str display_text(Names& names, py::handle item) {
    auto text = py::reinterpret_steal<py::object>(PyObject_Format(item.ptr(), names("").ptr()));
    if (!text) throw py::error_already_set();
    return text + names("\n");
}

void take_one_item(state::HandlerState& s) {
    if (!channel(s.Queue_All_variable, s.names(key::receipt)).attr(s.names("empty"))().equal(py::bool_(false))) return;
    py::object PAPN = channel(s.Queue_All_variable, s.names(key::receipt)).attr(s.names("get"))();
    py::object end = bound(s.globals, s.names("tkinter")).attr(s.names("END"));
    if (PAPN.not_equal(s.names(completion_marker))) {
        s.textbox.attr(s.names("insert"))(end, display_text(s.names, PAPN));
    } else {
        s.textbox.attr(s.names("insert"))(end, s.names("\n完成"));
        channel(s.Event_All_variable, s.names(key::receipt)).attr(s.names("clear"))();
    }
}

}  // namespace

void poll(state::HandlerState& s) {
    guard::silently([&] { show_busy_state(s); });
    guard::silently([&] { take_one_item(s); });
    s.app.attr(s.names("after"))(poll_period_ms, s.aa);
}

}  // namespace gui::jobflow
