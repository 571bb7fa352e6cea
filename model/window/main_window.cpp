// The main window of the patent-search tool: the header with logos and icons, the search card on
// the left, the start card on the right, the results box below, and then the controls that bring
// them to life. It is built frame by frame before anything goes into the frames: the four areas,
// the frames inside them, then the results box, the logos and the entry table. The order
// matters: a step that fails ends GUI with the widgets of the steps before it and no others, and
// the results box, whose scrollbar lays out the whole window when it is made, comes before the
// logos and the entry table, while there is little to lay out. Each builder hands on the frames
// the later ones fill. Appearance comes before the root window, and widgets that share a grid
// cell are stacked in the order they are made.
#include "window/main_window.hpp"

#include "actions/file_pickers.hpp"
#include "actions/notice_viewer.hpp"
#include "actions/shell_openers.hpp"
#include "bindings.hpp"
#include "dialogs/count_dialog.hpp"
#include "dialogs/font_dialog.hpp"
#include "fonts.hpp"
#include "guards.hpp"
#include "jobflow/channels.hpp"
#include "jobflow/poller.hpp"
#include "jobflow/search_start.hpp"
#include "platform.hpp"
#include "state/handler_state.hpp"
#include "window/results_box.hpp"
#include "window/tooltip.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace gui::window {

using state::HandlerState;
using state::make_handler;
using state::SharedState;

namespace {

using namespace pybind11::literals;

// The search card: its rows start below a strip for the file icons and keep this much room
// below the last one; the card is never smaller than its made height.
constexpr int card_height = 110;
constexpr int rows_top = 30;
constexpr int rows_bottom_margin = 10;

// The four frames of the root window: header, left card, right card, results area.
struct Areas {
    py::object FF, AA, BB, DD;
};

// The frames inside them, each named by what it holds.
struct Slots {
    py::object search_card;  // in AA: the entry table and the file icons above it
    py::object search_rows;  // placed in the search card: the entry table's rows
    py::object start_card;   // in BB; the start button is stacked on it, in the same cell
    py::object logos;        // in FF: square logo, text logo and title
    py::object box_area;     // in DD: the results box
};

// The frames that the controls are added to once the window is built.
struct Layout {
    py::object FF;  // logos on the left, icons on the right
    py::object BB;  // the start button's place
    py::object search_card;
    py::object search_rows;
};

py::object ctk_of(const HandlerState& s) { return bound(s.globals, "customtkinter"); }

py::object transparent_frame(py::handle ctk, py::handle parent) {
    return ctk.attr("CTkFrame")("master"_a = parent, "fg_color"_a = "transparent");
}

// Pillow opens a picture lazily and keeps its file open until the pixels are read; the toolkit
// reads only the picture of the mode in use, so the other file would stay open for the life of
// the window. The pixels are read here and the file closed, as leaving a `with` block of the
// opened picture does, which closes the file without dropping the pixels. A damaged picture
// raises here, inside the logo block's guard.
py::object read_picture(py::handle image_module, py::handle path) {
    py::object picture = image_module.attr("open")(path);
    auto close_file = [&] { picture.attr("__exit__")(py::none(), py::none(), py::none()); };
    try {
        picture.attr("load")();
    } catch (...) {
        close_file();
        throw;
    }
    close_file();
    return picture;
}

py::object logo_image(py::handle globals, const char* file_name, py::tuple size) {
    py::object ctk = bound(globals, "customtkinter");
    py::object image = bound(globals, "Image");
    py::object light_image = read_picture(image, platform::resource(globals, file_name));
    py::object dark_image = read_picture(image, platform::resource(globals, file_name));
    return ctk.attr("CTkImage")("light_image"_a = light_image, "dark_image"_a = dark_image, "size"_a = size);
}

// The working folders, the settings record, the button bar and the root window with its icon.
// The button bar exists before the root window and holds no widget until the controls.
void build_root(HandlerState& s) {
    py::object os = bound(s.globals, "os");
    for (py::handle folder : platform::output_folders()) {
        guard::silently([&] { os.attr("mkdir")(folder); });
    }
    s.PP = bound(s.globals, "Parameters")();
    s.set_button = common::ButtonBar(s.globals);
    py::object ctk = ctk_of(s);
    ctk.attr("set_appearance_mode")("dark");
    ctk.attr("set_default_color_theme")("blue");
    s.app = ctk.attr("CTk")();
    s.app.attr("title")("ZELQ專利檢索軟體");
    for (int column : {0, 1, 2}) s.app.attr("columnconfigure")(column, "weight"_a = 1);
    s.app.attr("resizable")(false, false);
    // Without its icon the window still opens, with the toolkit's own.
    guard::printing("", [&] { platform::set_window_icon(s.globals, s.app); });
}

// Header across both columns, the two cards below it, the results area across the bottom.
Areas build_areas(HandlerState& s) {
    py::object ctk = ctk_of(s);
    py::object FF = transparent_frame(ctk, s.app);
    FF.attr("grid")("row"_a = 0, "column"_a = 0, "columnspan"_a = 2, "padx"_a = py::make_tuple(10, 5),
                    "pady"_a = py::make_tuple(10, 5), "sticky"_a = "nsew");
    py::object AA = transparent_frame(ctk, s.app);
    AA.attr("grid")("row"_a = 1, "column"_a = 0, "padx"_a = py::make_tuple(10, 5), "pady"_a = py::make_tuple(5, 0),
                    "sticky"_a = "nsew");
    py::object BB = transparent_frame(ctk, s.app);
    BB.attr("grid")("row"_a = 1, "column"_a = 1, "padx"_a = py::make_tuple(0, 10), "pady"_a = py::make_tuple(5, 0),
                    "sticky"_a = "nsew");
    py::object DD = transparent_frame(ctk, s.app);
    DD.attr("grid")("row"_a = 2, "column"_a = 0, "columnspan"_a = 2, "padx"_a = py::make_tuple(10, 10),
                    "pady"_a = py::make_tuple(5, 10), "sticky"_a = "ew");
    return Areas{FF, AA, BB, DD};
}

// The two full-width areas, header and results, hold their content in an inner frame that spans
// both of their rows.
py::object inner_area(py::handle ctk, py::handle area) {
    py::object inner = ctk.attr("CTkFrame")(area, "height"_a = 10, "fg_color"_a = "transparent");
    inner.attr("grid")("row"_a = 0, "column"_a = 0, "sticky"_a = "nsew", "rowspan"_a = 2);
    return inner;
}

// The cards first, then the inner frames of header and results.
Slots build_slots(HandlerState& s, const Areas& areas) {
    py::object ctk = ctk_of(s);
    py::object frame_class = ctk.attr("CTkFrame");
    Slots slots;
    slots.search_card = frame_class(areas.AA, "width"_a = 395, "height"_a = card_height);
    slots.search_card.attr("grid")("row"_a = 0, "column"_a = 0, "sticky"_a = "new");
    slots.search_rows = frame_class(slots.search_card, "width"_a = 395, "height"_a = 110, "fg_color"_a = "transparent");
    slots.search_rows.attr("place")("x"_a = 10, "y"_a = rows_top);
    slots.start_card = frame_class(areas.BB, "width"_a = 300, "height"_a = 110);
    slots.start_card.attr("grid")("row"_a = 0, "column"_a = 0, "sticky"_a = "new");
    slots.logos = inner_area(ctk, areas.FF);
    slots.box_area = inner_area(ctk, areas.DD);
    return slots;
}

void build_results_box(HandlerState& s, py::handle box_area) {
    s.textbox = ctk_of(s).attr("CTkTextbox")("master"_a = box_area, "width"_a = 700, "height"_a = 300,
                                             "corner_radius"_a = 0);
    s.textbox.attr("grid")("row"_a = 0, "column"_a = 0, "sticky"_a = "nsew");
    keep_read_only_to_keyboard(s.textbox);
}

// Square logo, text logo and title; a picture that cannot be read costs the rest of this block
// and one printed line, never the window.
void build_logo_block(HandlerState& s, py::handle logos) {
    py::object ctk = ctk_of(s);
    guard::printing("", [&] {
        py::object button_class = ctk.attr("CTkButton");
        py::object my_image = logo_image(s.globals, "logo.png", py::make_tuple(50, 50));
        py::object image_logo = button_class(logos, "image"_a = my_image, "text"_a = "", "state"_a = "disabled",
                                             "width"_a = 50, "fg_color"_a = "transparent");
        image_logo.attr("grid")("row"_a = 0, "column"_a = 0, "padx"_a = py::make_tuple(0, 5), "sticky"_a = "w");
        my_image = logo_image(s.globals, "logo(僅文字).png", py::make_tuple(120, 30));
        image_logo = button_class(logos, "image"_a = my_image, "text"_a = "", "state"_a = "disabled",
                                  "width"_a = 50, "fg_color"_a = "transparent");
        image_logo.attr("grid")("row"_a = 0, "column"_a = 1, "padx"_a = py::make_tuple(0, 15), "sticky"_a = "w");
        py::object image_logo_text =
            ctk.attr("CTkLabel")(logos, "text"_a = "ZELQ專利檢索軟體", "font"_a = bold_font(ctk, 16));
        image_logo_text.attr("grid")("row"_a = 0, "column"_a = 2, "sticky"_a = "nsew");
    });
}

// Choosing files adds rows to the entry table; the rows frame is placed, so the card would not
// notice and would cut the later rows off. The card grows with its rows instead.
void grow_card_with_rows(py::handle ctk, py::handle card, py::handle rows) {
    py::object scaling_of = ctk.attr("ScalingTracker").attr("get_widget_scaling");
    py::weakref card_ref(card), rows_ref(rows);
    rows.attr("bind")("<Configure>", py::cpp_function([scaling_of, card_ref, rows_ref](py::handle /*event*/) {
                          py::object grown = card_ref(), content = rows_ref();
                          if (grown.is_none() || content.is_none()) return;
                          // Sizes are given unscaled and measured in screen pixels.
                          double scale = scaling_of(content).cast<double>();
                          double rows_height = content.attr("winfo_reqheight")().cast<double>() / scale;
                          int needed = rows_top + static_cast<int>(std::ceil(rows_height)) + rows_bottom_margin;
                          int height = std::max(card_height, needed);
                          if (grown.attr("cget")("height").cast<int>() != height) {
                              grown.attr("configure")("height"_a = height);
                          }
                      }),
                      "+");
}

// The entry table with its one row, "檢索指令".
void build_entry_table(HandlerState& s, const Slots& slots) {
    s.set_table = common::EntryTable(s.globals, slots.search_rows);
    s.set_table.add_entry_name(jobflow::key::search_command);
    grow_card_with_rows(ctk_of(s), slots.search_card, slots.search_rows);
}

// Every handler of the window, made in numeric order and each wrapped once.
struct Handlers {
    py::object button_event_001, button_event_003, button_event_004, button_event_005, button_event_006,
        button_event_007, button_event_008, button_event_009, button_event_003_B;
};

Handlers make_handlers(const SharedState& state) {
    Handlers h;
    h.button_event_001 = make_handler(state, "button_event_001", jobflow::search_start);
    h.button_event_003 = make_handler(state, "button_event_003", actions::clear_table);
    h.button_event_004 = make_handler(state, "button_event_004", dialogs::open_font_dialog);
    h.button_event_005 = make_handler(state, "button_event_005", actions::open_working_folder);
    h.button_event_006 = make_handler(state, "button_event_006", actions::choose_template);
    h.button_event_007 = make_handler(state, "button_event_007", actions::choose_patent_file);
    h.button_event_008 = make_handler(state, "button_event_008", actions::open_help_page);
    h.button_event_009 = make_handler(state, "button_event_009", dialogs::open_count_dialog);
    // The notice handler deals with its own failures, so it is bound as it is.
    h.button_event_003_B = actions::make_notice_viewer(state->globals);
    return h;
}

// add_button promises a button in `parent` and nothing back: the tooltip goes on whatever it
// made there, which is also returned.
py::list add_labelled_button(HandlerState& s, py::handle parent, py::dict options, const char* tooltip) {
    py::set before(parent.attr("winfo_children")());
    s.set_button.add_button(parent, std::move(options));
    py::object tkinter = bound(s.globals, "tkinter");
    py::list made;
    for (py::handle child : parent.attr("winfo_children")()) {
        if (before.contains(child)) continue;
        attach_tooltip(tkinter, child, tooltip);
        made.append(child);
    }
    return made;
}

// Controls for the handlers the layout leaves without one: icons in the header's free row and in
// the strip above the search rows.
enum class Strip { header, search_card };

struct ExtraControl {
    const char* icon;
    py::object Handlers::*handler;
    const char* tooltip;
    Strip strip;
    int column;
};

const ExtraControl extra_controls[] = {
    {"設定.png", &Handlers::button_event_004, "報告字型與文字大小", Strip::header, 0},
    {"數量.png", &Handlers::button_event_009, "分析最接近專利數量", Strip::header, 1},
    {"版權宣告圖示.png", &Handlers::button_event_003_B, "版權宣告", Strip::header, 2},
    {"範本檔案.png", &Handlers::button_event_006, "選擇範本檔案", Strip::search_card, 0},
    {"專利檔案.png", &Handlers::button_event_007, "選擇專利檔案", Strip::search_card, 1},
    {"清除.png", &Handlers::button_event_003, "清除表格", Strip::search_card, 2},
};

void add_extra_controls(HandlerState& s, const Layout& layout, const Handlers& handlers) {
    py::object ctk = ctk_of(s);
    py::object header_strip = transparent_frame(ctk, layout.FF);
    header_strip.attr("grid")("row"_a = 1, "column"_a = 1, "sticky"_a = "e", "padx"_a = py::make_tuple(0, 55));
    py::object card_strip = transparent_frame(ctk, layout.search_card);
    card_strip.attr("place")("x"_a = 10, "y"_a = 0);

    for (const ExtraControl& control : extra_controls) {
        py::handle strip = control.strip == Strip::header ? header_strip : card_strip;
        // These controls are the window's own extras: an icon that cannot be read leaves that
        // one out, with one printed line, and the window opens all the same.
        guard::printing("", [&] {
            py::list made = add_labelled_button(s, strip,
                                py::dict("image_path"_a = platform::resource(s.globals, control.icon),
                                         "button_event"_a = handlers.*control.handler,
                                         "size"_a = py::make_tuple(25, 25), "row"_a = 0, "column"_a = control.column,
                                         "padx"_a = py::make_tuple(2, 2), "fg_color"_a = "transparent"),
                                control.tooltip);
            // An icon button is a little taller than the room above the search rows; it is made
            // to fit, so that it covers no entry's border and is not cut off by the card.
            if (control.strip == Strip::search_card) {
                for (py::handle button : made) button.attr("configure")("height"_a = rows_top);
            }
        });
    }
}

// Calls a wrapped handler for a key binding, which passes the event along.
py::cpp_function on_key(py::object handler) {
    return py::cpp_function([handler](py::handle /*event*/) { handler(); });
}

void find_entries(py::handle container, py::handle entry_class, py::list& found) {
    for (py::handle child : container.attr("winfo_children")()) {
        if (py::isinstance(child, entry_class)) {
            found.append(child);
        } else {
            find_entries(child, entry_class, found);
        }
    }
}

// Start, folder and help buttons in that order, then the extras. Enter in the search row starts
// a search as the start button does, and the search row has the keyboard when the window opens.
void build_controls(const SharedState& state, const Layout& layout) {
    HandlerState& s = *state;
    Handlers handlers = make_handlers(state);
    s.set_button.add_button(layout.BB,
                            py::dict("button_name"_a = jobflow::animated_button, "text"_a = "輸出檢索列表",
                                     "button_event"_a = handlers.button_event_001, "size"_a = py::make_tuple(25, 25),
                                     "padx"_a = 50, "pady"_a = 10, "sticky"_a = "", "width"_a = 140));
    // The folder and help icons share one cell of the header; their padding sets them apart.
    auto header_icon = [&](const char* icon, py::handle handler, py::tuple padx, const char* tooltip) {
        add_labelled_button(s, layout.FF,
                            py::dict("image_path"_a = platform::resource(s.globals, icon), "button_event"_a = handler,
                                     "size"_a = py::make_tuple(25, 25), "padx"_a = std::move(padx), "row"_a = 0,
                                     "column"_a = 1, "fg_color"_a = "transparent"),
                            tooltip);
    };
    header_icon("資料夾.png", handlers.button_event_005, py::make_tuple(178, 55), "開啟工作資料夾");
    header_icon("問號001.png", handlers.button_event_008, py::make_tuple(78, 105), "開啟說明網頁");
    add_extra_controls(s, layout, handlers);

    py::list entries;
    find_entries(layout.search_rows, ctk_of(s).attr("CTkEntry"), entries);
    for (py::handle entry : entries) {
        for (const char* key : {"<Return>", "<KP_Enter>"}) entry.attr("bind")(key, on_key(handlers.button_event_001));
    }
    if (!entries.empty()) entries[0].attr("focus_set")();

    s.aa = make_handler(state, "aa", jobflow::poll);
}

void cancel_pending_timers(py::handle app) {
    py::object tk = app.attr("tk");
    for (py::handle timer : tk.attr("splitlist")(tk.attr("call")("after", "info"))) {
        tk.attr("call")("after", "cancel", timer);
    }
}

// Tcl runs every timer that has fallen due in one pass. When one of them closes the window (a
// busy Tk lets several fall due together), the others of that pass would still run, and call
// the commands the close has just deleted. The root's own <Destroy> comes before that deletion
// and before the rest of the pass, so the window's timers are taken off there.
void cancel_timers_when_destroyed(py::handle app) {
    app.attr("bind")("<Destroy>", py::cpp_function([](py::handle event) {
                         py::object widget = event.attr("widget");
                         // Every widget carries the root's tag, so their <Destroy> comes here too.
                         if (py::str(widget).cast<std::string>() != ".") return;
                         guard::silently([&] { cancel_pending_timers(widget); });
                     }),
                     "+");
}

// The poller's first run is armed, then Tk has the thread until the window closes.
void run(HandlerState& s) {
    cancel_timers_when_destroyed(s.app);
    s.app.attr("after")(jobflow::poll_period_ms, s.aa);
    s.app.attr("mainloop")();
    // Timers armed after the root was destroyed, or left by a main loop that ended with the
    // window still there, would otherwise fire in the next window's main loop and find their
    // commands gone.
    guard::silently([&] { cancel_pending_timers(s.app); });
    jobflow::send_close_signals(s.Queue_All_variable, s.Event_All_variable);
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
    s.Queue_All_variable = std::move(queues);
    s.Event_All_variable = std::move(events);

    build_root(s);
    Areas areas = build_areas(s);
    Slots slots = build_slots(s, areas);
    build_results_box(s, slots.box_area);
    build_logo_block(s, slots.logos);
    build_entry_table(s, slots);
    build_controls(state, Layout{areas.FF, areas.BB, slots.search_card, slots.search_rows});
    run(s);
}

}  // namespace gui::window
