// Fonts for English and Chinese text and the text-size ratio, in per cent, of the report.
#include "dialogs/font_dialog.hpp"

#include "bindings.hpp"
#include "dialogs/dialog_parts.hpp"
#include "parameters.hpp"

namespace gui::dialogs {

namespace {

using namespace pybind11::literals;

// The percentage the user typed, as the interpreter's float() reads it, as a ratio.
py::object ratio_of(py::handle ss) {
    auto percent = py::reinterpret_steal<py::object>(PyFloat_FromString(ss.ptr()));
    if (!percent) throw py::error_already_set();
    // "80" becomes 0.8, the form in which the ratio is kept. For text that float() rejects,
    // store_number stores 1 instead, which as a ratio means 100 per cent.
    return percent / py::float_(100.0);
}

// What the confirm button stores: the typed ratio, then the Chinese and the English font. The
// dialog's widgets may be gone by the time a late Enter arrives; then nothing is stored.
void store_fonts(py::handle PP, py::handle entry, py::handle optionmenu_004_A, py::handle optionmenu_004_B) {
    if (entry.is_none() || optionmenu_004_A.is_none() || optionmenu_004_B.is_none()) return;
    py::object ss;
    if (typed_text(entry, ss)) store_number(PP, gui::key::text_size_ratio, ratio_of, ss);
    settings_of(PP)[gui::key::chinese_font] = optionmenu_004_B.attr("get")();
    settings_of(PP)[gui::key::english_font] = optionmenu_004_A.attr("get")();
}

}  // namespace

void open_font_dialog(state::HandlerState& s) {
    py::object ctk = bound(s.globals, "customtkinter");
    py::object setting_window = dialogs::setting_window(ctk, "300x330");
    py::list fonts;
    for (const char* font : {"微軟正黑體", "標楷體", "Calibri", "新細明體", "Brush Script MT"}) fonts.append(font);
    auto option_menu = [&] {
        return ctk.attr("CTkOptionMenu")(setting_window, "font"_a = bold_font(ctk, 13), "width"_a = 50,
                                         "height"_a = 20, "dynamic_resizing"_a = false, "values"_a = fonts);
    };
    auto label = [&](const char* text, int row, py::tuple pady) {
        ctk.attr("CTkLabel")(setting_window, "text"_a = text, "font"_a = bold_font(ctk, 15))
            .attr("grid")("row"_a = row, "sticky"_a = "nsew", "pady"_a = pady);
    };

    // The English label and its menu share row 1; the menu's top padding puts it below the text.
    label("英文字體設定", 1, py::make_tuple(0, 10));
    py::object optionmenu_004_A = option_menu();
    optionmenu_004_A.attr("grid")("row"_a = 1, "padx"_a = py::make_tuple(20, 20),
                                  "pady"_a = py::make_tuple(60, 10), "sticky"_a = "nsew");
    optionmenu_004_A.attr("set")(settings_of(s.PP)[gui::key::english_font]);

    label("中文字體設定", 2, py::make_tuple(0, 10));
    py::object optionmenu_004_B = option_menu();
    optionmenu_004_B.attr("grid")("row"_a = 3, "padx"_a = py::make_tuple(20, 20),
                                  "pady"_a = py::make_tuple(10, 10), "sticky"_a = "nsew");
    optionmenu_004_B.attr("set")(settings_of(s.PP)[gui::key::chinese_font]);

    label("文字大小比例", 4, py::make_tuple(10, 10));
    py::object ratio = settings_of(s.PP)[gui::key::text_size_ratio];
    py::object entry = ctk.attr("CTkEntry")(setting_window, "placeholder_text"_a = py::str(ratio * py::int_(100)),
                                            "width"_a = 300, "height"_a = 30);
    entry.attr("grid")("row"_a = 5, "sticky"_a = "new");

    py::object PP = s.PP;
    py::weakref entry_ref(entry), english_ref(optionmenu_004_A), chinese_ref(optionmenu_004_B);
    add_confirm_button(ctk, setting_window, 6, [PP, entry_ref, english_ref, chinese_ref] {
        store_fonts(PP, entry_ref(), english_ref(), chinese_ref());
    });
}

}  // namespace gui::dialogs
