// One press of the start button starts one job: busy flag, start request, fresh results box.
#include "jobflow/search_start.hpp"

#include "bindings.hpp"
#include "guards.hpp"
#include "jobflow/channels.hpp"
#include "parameters.hpp"

namespace gui::jobflow {

namespace {

using namespace pybind11::literals;

py::dict start_request(window::HandlerState& s) {
    py::dict request;
    py::object settings = settings_of(s.PP);
    for (const char* name : {gui::key::text_size_ratio, gui::key::chinese_font,
                             gui::key::english_font, gui::key::closest_patent_count}) {
        request[name] = settings[name];
    }
    request[key::search_command] = s.set_table.get(key::search_command);
    return request;
}

}  // namespace

void search_start(window::HandlerState& s) {
    // The flag goes up before anything is read or sent. A press that ends up sending nothing
    // puts it back as it was, so the button never shows a job that does not exist.
    bool was_busy = channel(s.Event_All_variable, key::receipt).attr("is_set")().equal(py::bool_(true));
    channel(s.Event_All_variable, key::receipt).attr("set")();
    bool sent = false;
    auto restore_flag = [&] {
        if (!sent && !was_busy) {
            guard::silently([&] { channel(s.Event_All_variable, key::receipt).attr("clear")(); });
        }
    };

    py::dict request;
    try {
        request = start_request(s);
    } catch (...) {
        restore_flag();
        throw;
    }

    py::object end = bound(s.globals, "tkinter").attr("END");
    guard::in_red(s.textbox, end, "button_event_001", [&] {
        channel(s.Queue_All_variable, key::start_data).attr("put")(request);
        sent = true;
        s.textbox.attr("delete")("1.0", end);
        s.textbox.attr("insert")(end, "檢索專利如下:\n\n");
    });
    restore_flag();

    guard::silently([&] {
        s.textbox.attr("tag_config")("red_tag", "foreground"_a = "red");
        s.textbox.attr("tag_config")("green_tag", "foreground"_a = "green");
    });
}

}  // namespace gui::jobflow
