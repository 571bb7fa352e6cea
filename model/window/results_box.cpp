#include "window/results_box.hpp"

#include <string_view>

namespace gui::window {

namespace {

constexpr int control_mask = 0x4;  // X11's ControlMask in an event's state

// Keys that only move the insertion point or the view, or are modifiers on their own: the text
// class does what it always does with them.
bool only_moves(std::string_view keysym) {
    for (std::string_view key : {"Left", "Right", "Up", "Down", "Home", "End", "Prior", "Next"}) {
        if (keysym == key || (keysym.size() == key.size() + 3 && keysym.substr(0, 3) == "KP_" &&
                              keysym.substr(3) == key)) {
            return true;
        }
    }
    for (std::string_view modifier : {"Shift_L", "Shift_R", "Control_L", "Control_R", "Alt_L", "Alt_R",
                                      "Meta_L", "Meta_R", "Super_L", "Super_R", "Caps_Lock", "Num_Lock",
                                      "ISO_Level3_Shift", "Escape"}) {
        if (keysym == modifier) return true;
    }
    return false;
}

// Copying (Ctrl+C, Ctrl+Insert) and the text class's own select-all and select-none.
bool copies_or_selects(std::string_view keysym) {
    for (std::string_view key : {"c", "C", "Insert", "slash", "backslash"}) {
        if (keysym == key) return true;
    }
    return false;
}

py::object on_key(py::handle event) {
    std::string keysym = event.attr("keysym").cast<std::string>();
    bool control = (event.attr("state").cast<int>() & control_mask) != 0;
    py::object text = event.attr("widget");
    if (only_moves(keysym) || (control && copies_or_selects(keysym))) return py::none();
    if (control && (keysym == "a" || keysym == "A")) {
        // On X11 the text class reads Ctrl+A as "start of line"; here it selects the whole list.
        text.attr("tag_add")("sel", "1.0", "end-1c");
        return py::str("break");
    }
    // Tab would insert a tab character; it moves the focus on instead, as elsewhere in the window.
    if (keysym == "Tab" || keysym == "ISO_Left_Tab") {
        py::object next = text.attr(keysym == "Tab" ? "tk_focusNext" : "tk_focusPrev")();
        if (!next.is_none()) next.attr("focus_set")();
    }
    return py::str("break");
}

}  // namespace

void keep_read_only_to_keyboard(py::handle textbox) {
    textbox.attr("bind")("<Key>", py::cpp_function(on_key), "+");
    // The same edits reached as virtual events: a middle-click paste, or a menu that sends them.
    py::cpp_function refuse([](py::handle /*event*/) { return py::str("break"); });
    for (const char* edit : {"<<Paste>>", "<<PasteSelection>>", "<<Cut>>", "<<Clear>>", "<<Undo>>", "<<Redo>>"}) {
        textbox.attr("bind")(edit, refuse, "+");
    }
}

}  // namespace gui::window
