// Where the interpreter calls into this module's C++ code: every entry point runs its body
// through one of these two functions, so a C++ exception becomes the pending Python error again
// in exactly one place per entry point.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <utility>

namespace gui {

namespace py = pybind11;

// Turns the exception being handled into a Python error object. Call only inside a catch block.
inline py::error_already_set current_error() {
    try {
        throw;
    } catch (py::error_already_set& error) {
        return std::move(error);
    } catch (py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return py::error_already_set();
}

// For entry points that return an object: a new reference, or nullptr with the error set.
template <class Body>
PyObject* boundary(Body&& body) noexcept {
    try {
        return std::forward<Body>(body)().release().ptr();
    } catch (...) {
        current_error().restore();
        return nullptr;
    }
}

// For entry points that report a status: 0, or -1 with the error set.
template <class Body>
int boundary_status(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
        return 0;
    } catch (...) {
        current_error().restore();
        return -1;
    }
}

}  // namespace gui
