// Names and texts that a window hands to the interpreter on every poller run (attribute names,
// channel keys, the labels), each made into a str once per window.
//
// A str made afresh from C text for every call misses the interpreter's caches: its hash is
// worked out again for every dictionary lookup, and the type attribute cache, which knows names
// by identity, never hits. Interned and kept, a name costs what the same name costs in Python
// code. The window owns its table and lets go of it when it ends.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <unordered_map>

namespace gui {

namespace py = pybind11;

class Names {
public:
    // The interned str of `text`, made on its first use.
    py::handle operator()(std::string_view text) {
        auto found = made_.find(text);
        if (found != made_.end()) return found->second;
        auto str = py::reinterpret_steal<py::str>(
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (!str) throw py::error_already_set();
        PyObject* canonical = str.release().ptr();
        PyUnicode_InternInPlace(&canonical);
        str = py::reinterpret_steal<py::str>(canonical);
        // Keyed by the str's own UTF-8 form, which lives exactly as long as the str.
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
        if (utf8 == nullptr) throw py::error_already_set();
        std::string_view key(utf8, static_cast<std::size_t>(size));
        return made_.emplace(key, std::move(str)).first->second;
    }

    void clear() { made_.clear(); }

private:
    std::unordered_map<std::string_view, py::str> made_;
};

}  // namespace gui
