// GUI(Queue_All_variable, Event_All_variable): checks its two arguments the way the product's
// callers know it to, then runs the main window.
#include "entry_point.hpp"

#include "boundary.hpp"
#include "window/main_window.hpp"

namespace gui {

namespace {

// A name's position here is also its slot in values, so the order must match the arguments given
// to run_main_window.
constexpr const char* parameter_names[] = {"Queue_All_variable", "Event_All_variable"};
constexpr Py_ssize_t parameter_count = 2;

// Returns nullptr with the TypeError set, so a caller can return its result directly.
PyObject* wrong_count(Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 "GUI", "exactly", parameter_count, "s", given);
    return nullptr;
}

// Index of the parameter a keyword names, or -1.
Py_ssize_t parameter_index(PyObject* keyword) {
    for (Py_ssize_t i = 0; i < parameter_count; ++i) {
        if (PyUnicode_Check(keyword) &&
            PyUnicode_CompareWithASCIIString(keyword, parameter_names[i]) == 0) {
            return i;
        }
    }
    return -1;
}

PyObject* entry_function(PyObject* module, PyObject* args, PyObject* kwargs) {
    Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional > parameter_count) return wrong_count(positional);

    PyObject* values[parameter_count] = {nullptr, nullptr};
    // These are borrowed references; the caller's args and kwargs keep the objects alive until
    // owning references are made for the window.
    for (Py_ssize_t i = 0; i < positional; ++i) values[i] = PyTuple_GET_ITEM(args, i);

    Py_ssize_t position = 0;
    PyObject* keyword = nullptr;
    PyObject* value = nullptr;
    // kwargs is null when the call has no keyword arguments.
    while (kwargs != nullptr && PyDict_Next(kwargs, &position, &keyword, &value)) {
        Py_ssize_t index = parameter_index(keyword);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "GUI",
                         keyword);
            return nullptr;
        }
        // Slots below positional are already filled: in GUI(q, e, Event_All_variable=x) the index
        // is 1 and positional is 2, so the call is refused.
        if (index < positional) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         "GUI", keyword);
            return nullptr;
        }
        values[index] = value;
    }
    for (Py_ssize_t i = 0; i < parameter_count; ++i) {
        // The number reported is the index of the first empty slot: GUI(q) leaves slot 1 empty and
        // reports 1 given.
        if (values[i] == nullptr) return wrong_count(i);
    }

    // The checks above set the Python error themselves; from here on C++ exceptions can arise, and
    // they must not escape into the interpreter's C code.
    return boundary([&] {
        window::run_main_window(py::reinterpret_borrow<py::module_>(module),
                                py::reinterpret_borrow<py::object>(values[0]),
                                py::reinterpret_borrow<py::object>(values[1]));
        return py::none();
    });
}

// The function object keeps a pointer to this record, not a copy, so the record must outlive it
// and cannot be a local of make_entry_function.
PyMethodDef entry_definition = {"GUI", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_function)),
                                METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace

py::object make_entry_function(py::module_ module) {
    py::object name = module.attr("__name__");
    // The module becomes the first argument of entry_function, and the name becomes the function's
    // __module__.
    auto function = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&entry_definition, module.ptr(), name.ptr()));
    if (!function) throw py::error_already_set();
    return function;
}

}  // namespace gui
