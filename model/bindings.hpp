// The module's own bindings, made by the load steps. Code that needs a toolkit module or an
// object from the common module looks it up here at the moment of use, so a name the load could
// not bind fails with the NameError a Python module would give.
#pragma once

#include <pybind11/pybind11.h>

namespace gui {

namespace py = pybind11;

inline py::object bound(py::handle globals, py::handle name) {
    PyObject* value = PyDict_GetItemWithError(globals.ptr(), name.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

inline py::object bound(py::handle globals, const char* name) { return bound(globals, py::str(name)); }

}  // namespace gui
