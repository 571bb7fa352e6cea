// Each run: animate the start button while the busy flag is up, show at most one item from the
// worker, and schedule the next run. Only the newest job's list is shown: a press empties the
// box, so what earlier jobs still send would land under the wrong header. The first two steps
// may fail for reasons of the host's making; such a failure only cuts that step short, and the
// next run tries again. The poller runs for as long as the window is open, so every name and
// text it passes comes from the window's names.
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

py::object receipt_queue(state::HandlerState& s) {
    return channel(s.Queue_All_variable, s.names(key::receipt));
}

bool item_waiting(state::HandlerState& s) {
    return receipt_queue(s).attr(s.names("empty"))().equal(py::bool_(false));
}

// What jobs the user has replaced still send is taken without being shown. Unshown items may go
// faster than one per run; the bound keeps a flood from holding Tk for long in any one run.
constexpr int replaced_items_per_run = 200;

// True once everything that belongs to replaced jobs is gone and the shown job's items come next.
bool drop_replaced_jobs(state::HandlerState& s) {
    for (int taken = 0; s.outstanding_jobs > 1; ++taken) {
        if (taken == replaced_items_per_run || !item_waiting(s)) return false;
        py::object item = receipt_queue(s).attr(s.names("get"))();
        if (!item.not_equal(s.names(completion_marker))) --s.outstanding_jobs;
    }
    return true;
}

// A user who scrolled up to read stays where they are; a view on the end follows the list.
bool view_shows_end(state::HandlerState& s) {
    py::tuple view = s.textbox.attr(s.names("yview"))();
    return view[1].cast<double>() >= 1.0;
}

void show_one_item(state::HandlerState& s) {
    if (!item_waiting(s)) return;
    py::object PAPN = receipt_queue(s).attr(s.names("get"))();
    bool marker = !PAPN.not_equal(s.names(completion_marker));
    // The marker of the last outstanding job, or one that no press of this window asked for. The
    // job is over once its marker is taken, whatever fails below; counted off later, a failing
    // step would leave the count raised and hide every later job's list.
    if (marker && s.outstanding_jobs > 0) --s.outstanding_jobs;
    py::object end = bound(s.globals, s.names("tkinter")).attr(s.names("END"));
    bool follow = view_shows_end(s);  // before the insert, which moves the end out of view
    if (!marker) {
        py::object text = display_text(s.names, PAPN);
        if (s.ends_with_completion) text = s.names("\n") + text;
        s.textbox.attr(s.names("insert"))(end, text);
        s.ends_with_completion = false;
    } else {
        s.textbox.attr(s.names("insert"))(end, s.names("\n完成"));
        s.ends_with_completion = true;
        channel(s.Event_All_variable, s.names(key::receipt)).attr(s.names("clear"))();
    }
    if (follow) s.textbox.attr(s.names("see"))(end);
}

void take_items(state::HandlerState& s) {
    if (drop_replaced_jobs(s)) show_one_item(s);
}

}  // namespace

void poll(state::HandlerState& s) {
    guard::silently([&] { show_busy_state(s); });
    guard::silently([&] { take_items(s); });
    s.app.attr(s.names("after"))(poll_period_ms, s.aa);
}

}  // namespace gui::jobflow
