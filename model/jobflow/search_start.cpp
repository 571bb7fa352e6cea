// One press of the start button starts one job: busy flag, start request, fresh results box.
#include "jobflow/search_start.hpp"

#include "bindings.hpp"
#include "chosen_files.hpp"
#include "guards.hpp"
#include "jobflow/channels.hpp"
#include "parameters.hpp"

namespace gui::jobflow {

namespace {

using namespace pybind11::literals;

py::dict start_request(state::HandlerState& s) {
    py::dict request;
    py::object settings = settings_of(s.PP);
    for (const char* name : {gui::key::text_size_ratio, gui::key::chinese_font,
                             gui::key::english_font, gui::key::closest_patent_count}) {
        request[name] = settings[name];
    }
    request[key::search_command] = s.set_table.get(key::search_command);
    // A chosen file counts: the worker searches it, or bases the report on it. Nothing chosen
    // (no row yet, or a row emptied) leaves the request as it always was.
    for (const char* name : {chosen::patent_file, chosen::template_file}) {
        py::object path = s.set_table.get_if_known(name);
        if (py::isinstance<py::str>(path) && py::len(path) > 0) request[name] = path;
    }
    return request;
}

// A press that ends without sending its request, however it ends, puts the busy flag back as it
// was before the press, so the button never shows a job that does not exist.
class BusyFlagRestorer {
public:
    BusyFlagRestorer(state::HandlerState& s, bool was_busy) : s_(s), was_busy_(was_busy) {}
    BusyFlagRestorer(const BusyFlagRestorer&) = delete;
    BusyFlagRestorer& operator=(const BusyFlagRestorer&) = delete;
    ~BusyFlagRestorer() { restore(); }

    void request_sent() { sent_ = true; }

    void restore() noexcept {
        if (sent_ || was_busy_ || restored_) return;
        restored_ = true;
        guard::silently([&] { channel(s_.Event_All_variable, key::receipt).attr("clear")(); });
    }

private:
    state::HandlerState& s_;
    bool was_busy_;
    bool sent_ = false;
    bool restored_ = false;
};

}  // namespace

void search_start(state::HandlerState& s) {
    // The flag goes up before anything is read or sent.
    bool was_busy = channel(s.Event_All_variable, key::receipt).attr("is_set")().equal(py::bool_(true));
    channel(s.Event_All_variable, key::receipt).attr("set")();
    BusyFlagRestorer busy_flag(s, was_busy);

    py::dict request = start_request(s);
    py::object end = bound(s.globals, "tkinter").attr("END");
    guard::in_red(s.textbox, end, "button_event_001", [&] {
        channel(s.Queue_All_variable, key::start_data).attr("put")(request);
        // Counted only once the request is on its way: a press that sends nothing starts no job.
        ++s.outstanding_jobs;
        busy_flag.request_sent();
        s.textbox.attr("delete")("1.0", end);
        s.textbox.attr("insert")(end, "檢索專利如下:\n\n");
    });
    // Either the header or the red lines end the box now, each with its line break.
    s.ends_with_completion = false;
    busy_flag.restore();

    guard::silently([&] {
        s.textbox.attr("tag_config")("red_tag", "foreground"_a = "red");
        s.textbox.attr("tag_config")("green_tag", "foreground"_a = "green");
    });
}

}  // namespace gui::jobflow
