// The channels to the worker: the keys of the two dictionaries the host hands over, the texts
// of the protocol, and the close signals. A channel is looked up by its key at every use, since
// the host owns the dictionaries and may change them.
#pragma once

#include <pybind11/pybind11.h>

namespace gui::jobflow {

namespace py = pybind11;

namespace key {
inline constexpr const char* start_data = "起始數據";  // queue: start requests to the worker
inline constexpr const char* receipt = "get_receipt";  // queue: display items; event: busy flag
inline constexpr const char* end = "end";              // queue and event: the window has closed
inline constexpr const char* search_command = "檢索指令";
}  // namespace key

// The worker's last item of a job; never shown.
inline constexpr const char* completion_marker = "$$$檢索報告完成$$$";

// The start button, whose label shows that a job is running; its idle label is its name.
inline constexpr const char* animated_button = "輸出檢索列表";

inline py::object channel(py::handle dictionary, py::handle key) { return dictionary[key]; }
inline py::object channel(py::handle dictionary, const char* key) { return dictionary[key]; }

// None on "end", the event "end", None on "起始數據": in this order, once.
inline void send_close_signals(py::handle queues, py::handle events) {
    channel(queues, key::end).attr("put")(py::none());
    channel(events, key::end).attr("set")();
    channel(queues, key::start_data).attr("put")(py::none());
}

}  // namespace gui::jobflow
