// The main window of the patent-search tool: header with logos and icons, the search row on the
// left, the start button on the right, the results box below. Built in the order it appears on
// screen; the order matters (appearance before the root window, widgets sharing a grid cell
// stacked in creation order).
#include "window/main_window.hpp"

#include "actions/file_pickers.hpp"
#include "actions/notice_viewer.hpp"
#include "actions/shell_openers.hpp"
#include "bindings.hpp"
#include "dialogs/count_dialog.hpp"
#include "dialogs/font_dialog.hpp"
#include "guards.hpp"
#include "jobflow/channels.hpp"
#include "jobflow/poller.hpp"
#include "jobflow/search_start.hpp"
#include "platform.hpp"
#include "state/handler_state.hpp"

#include <array>

namespace gui::window {

using state::HandlerState;
using state::make_handler;

namespace {

using namespace pybind11::literals;

py::object bold_font(py::handle ctk, int size) {
    return ctk.attr("CTkFont")("family"_a = "Microsoft JhengHei", "size"_a = size,
                               "weight"_a = "bold");
}

py::object logo_image(py::handle globals, const char* file_name, py::tuple size) {
    py::object ctk = bound(globals, "customtkinter");
    py::object image = bound(globals, "Image");
    return ctk.attr("CTkImage")("light_image"_a = image.attr("open")(platform::resource(globals, file_name)),
                                "dark_image"_a = image.attr("open")(platform::resource(globals, file_name)),
                                "size"_a = size);
}

// Calls a wrapped handler for a key binding, which passes the event along.
py::cpp_function on_key(py::object handler) {
    return py::cpp_function([handler](py::handle /*event*/) { handler(); });
}

void cancel_pending_timers(py::handle app) {
    py::object tk = app.attr("tk");
    for (py::handle timer : tk.attr("splitlist")(tk.attr("call")("after", "info"))) {
        tk.attr("call")("after", "cancel", timer);
    }
}

// Binds Enter in every entry inside `container` (the entry table's rows) to the handler.
void bind_enter_in_entries(py::handle container, py::handle entry_class, py::handle handler) {
    for (py::handle child : container.attr("winfo_children")()) {
        if (py::isinstance(child, entry_class)) {
            for (const char* key : {"<Return>", "<KP_Enter>"}) {
                child.attr("bind")(key, on_key(py::reinterpret_borrow<py::object>(handler)));
            }
        } else {
            bind_enter_in_entries(child, entry_class, handler);
        }
    }
}

// Controls for the handlers the window layout leaves without one: the two settings dialogs and
// the copyright notice as icons in the header's free row, the file choices and clearing the
// table as icons above the search row. None of them changes a widget of the layout itself.
void add_tool_buttons(HandlerState& s, py::handle header, py::handle search_card,
                      py::handle font_dialog, py::handle count_dialog, py::handle notice,
                      py::handle choose_template, py::handle choose_patent, py::handle clear) {
    py::object ctk = bound(s.globals, "customtkinter");

    py::object header_tools = ctk.attr("CTkFrame")(header, "fg_color"_a = "transparent");
    header_tools.attr("grid")("row"_a = 1, "column"_a = 1, "sticky"_a = "e", "padx"_a = py::make_tuple(0, 55));
    auto icon = [&](py::handle parent, const char* file_name, py::handle handler, int column) {
        s.set_button.add_button(parent, py::dict("image_path"_a = platform::resource(s.globals, file_name),
                                                 "button_event"_a = handler, "size"_a = py::make_tuple(25, 25),
                                                 "row"_a = 0, "column"_a = column,
                                                 "padx"_a = py::make_tuple(2, 2), "fg_color"_a = "transparent"));
    };
    icon(header_tools, "設定.png", font_dialog, 0);
    icon(header_tools, "數量.png", count_dialog, 1);
    // The notice handler deals with its own failures, so it is bound as it is.
    s.set_button.add_button(header_tools, py::dict("image_path"_a = platform::resource(s.globals, "版權宣告圖示.png"),
                                                   "button_event"_a = notice, "size"_a = py::make_tuple(25, 25),
                                                   "fg_color"_a = "transparent", "row"_a = 0, "column"_a = 2,
                                                   "padx"_a = py::make_tuple(2, 2)));

    py::object file_tools = ctk.attr("CTkFrame")(search_card, "fg_color"_a = "transparent");
    file_tools.attr("place")("x"_a = 10, "y"_a = 0);
    icon(file_tools, "範本檔案.png", choose_template, 0);
    icon(file_tools, "專利檔案.png", choose_patent, 1);
    icon(file_tools, "清除.png", clear, 2);
}

}  // namespace

void run_main_window(py::module_ module, py::object queues, py::object events) {
    auto state = std::make_shared<HandlerState>();
    HandlerState& s = *state;
    // The widgets hold the handlers and the handlers hold the state, which holds the widgets:
    // a loop through C++ that the collector cannot see. However GUI ends, after the close
    // signals or by an exception from any step (a half-built window, a main loop ended by
    // SystemExit), the state lets go here, or the window could never be freed.
    struct ReleaseAtExit {
        HandlerState& state;
        ~ReleaseAtExit() { state.release(); }
    } release_at_exit{s};
    s.globals = module.attr("__dict__");
    s.Queue_All_variable = queues;
    s.Event_All_variable = events;
    py::handle globals = s.globals;

    // 1. Output folders: whatever goes wrong, the window opens all the same.
    py::object os = bound(globals, "os");
    for (py::handle folder : platform::output_folders()) {
        guard::silently([&] { os.attr("mkdir")(folder); });
    }

    // 2 to 5. Settings, button bar, appearance, root window.
    s.PP = bound(globals, "Parameters")();
    s.set_button = common::ButtonBar(globals);
    py::object ctk = bound(globals, "customtkinter");
    ctk.attr("set_appearance_mode")("dark");
    ctk.attr("set_default_color_theme")("blue");
    s.app = ctk.attr("CTk")();
    s.app.attr("title")("ZELQ專利檢索軟體");
    for (int column : {0, 1, 2}) s.app.attr("columnconfigure")(column, "weight"_a = 1);
    s.app.attr("resizable")(false, false);

    // 6. Window icon.
    guard::printing("", [&] { platform::set_window_icon(globals, s.app); });

    // 7. Header, left card, right card, results area.
    py::object frame_class = ctk.attr("CTkFrame");
    py::object FF = frame_class("master"_a = s.app, "fg_color"_a = "transparent");
    FF.attr("grid")("row"_a = 0, "column"_a = 0, "columnspan"_a = 2, "padx"_a = py::make_tuple(10, 5),
                    "pady"_a = py::make_tuple(10, 5), "sticky"_a = "nsew");
    py::object AA = frame_class("master"_a = s.app, "fg_color"_a = "transparent");
    AA.attr("grid")("row"_a = 1, "column"_a = 0, "padx"_a = py::make_tuple(10, 5),
                    "pady"_a = py::make_tuple(5, 0), "sticky"_a = "nsew");
    py::object BB = frame_class("master"_a = s.app, "fg_color"_a = "transparent");
    BB.attr("grid")("row"_a = 1, "column"_a = 1, "padx"_a = py::make_tuple(0, 10),
                    "pady"_a = py::make_tuple(5, 0), "sticky"_a = "nsew");
    py::object DD = frame_class("master"_a = s.app, "fg_color"_a = "transparent");
    DD.attr("grid")("row"_a = 2, "column"_a = 0, "columnspan"_a = 2, "padx"_a = py::make_tuple(10, 10),
                    "pady"_a = py::make_tuple(5, 10), "sticky"_a = "ew");

    // 8 and 9. The frame table and the inner frames; unused slots keep their empty placeholder.
    std::array<py::object, 10> frame{};
    frame[1] = frame_class(AA, "width"_a = 395, "height"_a = 110);
    frame[1].attr("grid")("row"_a = 0, "column"_a = 0, "sticky"_a = "new");
    frame[5] = frame_class(frame[1], "width"_a = 395, "height"_a = 110, "fg_color"_a = "transparent");
    frame[5].attr("place")("x"_a = 10, "y"_a = 30);
    frame[2] = frame_class(BB, "width"_a = 300, "height"_a = 110);
    frame[2].attr("grid")("row"_a = 0, "column"_a = 0, "sticky"_a = "new");
    frame[4] = frame_class(FF, "height"_a = 10, "fg_color"_a = "transparent");
    frame[4].attr("grid")("row"_a = 0, "column"_a = 0, "sticky"_a = "nsew", "rowspan"_a = 2);
    frame[6] = frame_class(DD, "height"_a = 10, "fg_color"_a = "transparent");
    frame[6].attr("grid")("row"_a = 0, "column"_a = 0, "sticky"_a = "nsew", "rowspan"_a = 2);

    // 10. Results box.
    s.textbox = ctk.attr("CTkTextbox")("master"_a = frame[6], "width"_a = 700, "height"_a = 300,
                                       "corner_radius"_a = 0);
    s.textbox.attr("grid")("row"_a = 0, "column"_a = 0, "sticky"_a = "nsew");

    // 11. Logos and title: a missing picture costs the rest of the block, not the window.
    guard::printing("", [&] {
        py::object button_class = ctk.attr("CTkButton");
        py::object my_image = logo_image(globals, "logo.png", py::make_tuple(50, 50));
        py::object image_logo = button_class(frame[4], "image"_a = my_image, "text"_a = "",
                                             "state"_a = "disabled", "width"_a = 50,
                                             "fg_color"_a = "transparent");
        image_logo.attr("grid")("row"_a = 0, "column"_a = 0, "padx"_a = py::make_tuple(0, 5), "sticky"_a = "w");
        my_image = logo_image(globals, "logo(僅文字).png", py::make_tuple(120, 30));
        image_logo = button_class(frame[4], "image"_a = my_image, "text"_a = "", "state"_a = "disabled",
                                  "width"_a = 50, "fg_color"_a = "transparent");
        image_logo.attr("grid")("row"_a = 0, "column"_a = 1, "padx"_a = py::make_tuple(0, 15), "sticky"_a = "w");
        py::object image_logo_text = ctk.attr("CTkLabel")(frame[4], "text"_a = "ZELQ專利檢索軟體",
                                                          "font"_a = bold_font(ctk, 16));
        image_logo_text.attr("grid")("row"_a = 0, "column"_a = 2, "sticky"_a = "nsew");
    });

    // 12. The search row.
    s.set_table = common::EntryTable(globals, frame[5]);
    s.set_table.add_entry_name(jobflow::key::search_command);

    // 13. Handlers, in numeric order, each wrapped once.
    py::object button_event_001 = make_handler(state, "button_event_001", jobflow::search_start);
    py::object button_event_003 = make_handler(state, "button_event_003", actions::clear_table);
    py::object button_event_004 = make_handler(state, "button_event_004", dialogs::open_font_dialog);
    py::object button_event_005 = make_handler(state, "button_event_005", actions::open_working_folder);
    py::object button_event_006 = make_handler(state, "button_event_006", actions::choose_template);
    py::object button_event_007 = make_handler(state, "button_event_007", actions::choose_patent_file);
    py::object button_event_008 = make_handler(state, "button_event_008", actions::open_help_page);
    py::object button_event_009 = make_handler(state, "button_event_009", dialogs::open_count_dialog);
    py::object button_event_003_B = actions::make_notice_viewer(globals);

    // 14. Start, folder and help buttons.
    s.set_button.add_button(BB, py::dict("button_name"_a = jobflow::animated_button, "text"_a = "輸出檢索列表",
                                         "button_event"_a = button_event_001, "size"_a = py::make_tuple(25, 25),
                                         "padx"_a = 50, "pady"_a = 10, "sticky"_a = "", "width"_a = 140));
    s.set_button.add_button(FF, py::dict("image_path"_a = platform::resource(globals, "資料夾.png"),
                                         "button_event"_a = button_event_005, "size"_a = py::make_tuple(25, 25),
                                         "padx"_a = py::make_tuple(178, 55), "row"_a = 0, "column"_a = 1,
                                         "fg_color"_a = "transparent"));
    s.set_button.add_button(FF, py::dict("image_path"_a = platform::resource(globals, "問號001.png"),
                                         "button_event"_a = button_event_008, "size"_a = py::make_tuple(25, 25),
                                         "padx"_a = py::make_tuple(78, 105), "row"_a = 0, "column"_a = 1,
                                         "fg_color"_a = "transparent"));
    add_tool_buttons(s, FF, frame[1], button_event_004, button_event_009, button_event_003_B,
                     button_event_006, button_event_007, button_event_003);

    // Enter in the search row starts a search just as the start button does.
    bind_enter_in_entries(frame[5], ctk.attr("CTkEntry"), button_event_001);

    // 15 and 16. Arm the poller, then hand the thread to Tk until the window closes.
    s.aa = make_handler(state, "aa", jobflow::poll);
    s.app.attr("after")(500, s.aa);
    s.app.attr("mainloop")();
    // Timers of the closed window (the poller's, the widgets' own) would otherwise fire in the
    // next window's main loop and find their commands gone.
    guard::silently([&] { cancel_pending_timers(s.app); });

    // 17. Tell the worker side that the front end has ended.
    jobflow::send_close_signals(s.Queue_All_variable, s.Event_All_variable);
}

}  // namespace gui::window
