// Names and texts that the module hands to the interpreter over and over (attribute names,
// channel keys, the poller's labels), each made into a str once for the whole process.
//
// A str made afresh from C text for every call misses the interpreter's caches: its hash is
// worked out again for every dictionary lookup, and the type attribute cache, which knows names
// by identity, never hits and keeps the new str in its slot instead. Made once and interned, a
// name costs what the same name costs in Python code.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <unordered_map>

namespace gui {

namespace py = pybind11;

// The str of `text`, made on its first use. These strs are never released: the module stays
// loaded until the process ends, after the interpreter itself, when no reference may be dropped.
inline py::handle interned(std::string_view text) {
    // Keyed by the str's own UTF-8 form, which lives exactly as long as the str.
    static auto* made = new std::unordered_map<std::string_view, PyObject*>();
    auto found = made->find(text);
    if (found != made->end()) return found->second;
    PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (str == nullptr) throw py::error_already_set();
    PyUnicode_InternInPlace(&str);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
    if (utf8 == nullptr) {
        Py_DECREF(str);
        throw py::error_already_set();
    }
    made->emplace(std::string_view(utf8, static_cast<std::size_t>(size)), str);
    return str;
}

}  // namespace gui
