#include "window/tooltip.hpp"

#include <memory>
#include <string>

namespace gui::window {

namespace {

using namespace pybind11::literals;

constexpr int hover_delay_ms = 500;

// Everything is held weakly: the bindings own the tooltip, and the widget owns the bindings, so a
// strong reference back to the widget would keep a closed window alive.
struct Tooltip {
    py::object tkinter;
    py::weakref widget;
    py::object tip_ref = py::none();  // a weak reference to the shown tip, or None
    py::object pending = py::none();  // the id of the timer that will show the tip
    std::string text;

    py::object tip() const { return tip_ref.is_none() ? py::none() : tip_ref(); }
};

using SharedTooltip = std::shared_ptr<Tooltip>;

void show(const SharedTooltip& t) {
    t->pending = py::none();
    py::object widget = t->widget();
    if (widget.is_none() || !t->tip().is_none()) return;
    // A plain Tk window: customtkinter's windows register themselves in process-wide tables.
    py::object tip = t->tkinter.attr("Toplevel")(widget);
    tip.attr("wm_overrideredirect")(true);
    int x = widget.attr("winfo_rootx")().cast<int>();
    int y = widget.attr("winfo_rooty")().cast<int>() + widget.attr("winfo_height")().cast<int>() + 4;
    tip.attr("wm_geometry")("+" + std::to_string(x) + "+" + std::to_string(y));
    t->tkinter.attr("Label")(tip, "text"_a = t->text, "background"_a = "#3a3a3a", "foreground"_a = "#f0f0f0",
                             "relief"_a = "solid", "borderwidth"_a = 1, "padx"_a = 6, "pady"_a = 2)
        .attr("pack")();
    t->tip_ref = py::weakref(tip);
}

void hide(const SharedTooltip& t) {
    py::object widget = t->widget();
    if (!t->pending.is_none() && !widget.is_none()) widget.attr("after_cancel")(t->pending);
    t->pending = py::none();
    py::object tip = t->tip();
    if (!tip.is_none()) tip.attr("destroy")();
    t->tip_ref = py::none();
}

// A button is drawn by several inner widgets; moving from one to another leaves one of them
// while the pointer is still on the button.
bool still_on_widget(py::handle widget, py::handle event) {
    int x = event.attr("x_root").cast<int>();
    int y = event.attr("y_root").cast<int>();
    int left = widget.attr("winfo_rootx")().cast<int>();
    int top = widget.attr("winfo_rooty")().cast<int>();
    return x >= left && x < left + widget.attr("winfo_width")().cast<int>() && y >= top &&
           y < top + widget.attr("winfo_height")().cast<int>();
}

}  // namespace

void attach_tooltip(py::handle tkinter, py::handle widget, const char* text) {
    auto t = std::make_shared<Tooltip>();
    t->tkinter = py::reinterpret_borrow<py::object>(tkinter);
    t->widget = py::weakref(widget);
    t->text = text;

    py::cpp_function on_enter([t](py::handle /*event*/) {
        py::object w = t->widget();
        if (w.is_none() || !t->pending.is_none() || !t->tip().is_none()) return;
        t->pending = w.attr("after")(hover_delay_ms, py::cpp_function([t] { show(t); }));
    });
    py::cpp_function on_leave([t](py::handle event) {
        py::object w = t->widget();
        if (!w.is_none() && still_on_widget(w, event)) return;
        hide(t);
    });
    py::cpp_function on_press([t](py::handle /*event*/) { hide(t); });
    widget.attr("bind")("<Enter>", on_enter, "+");
    widget.attr("bind")("<Leave>", on_leave, "+");
    widget.attr("bind")("<ButtonPress>", on_press, "+");
}

}  // namespace gui::window
