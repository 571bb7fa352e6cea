// The extension module GUI: the patent-search tool's window, for the host program to import.
//
// In Python terms it is a module with two callables, `Parameters` (the report settings of one
// window) and `GUI(Queue_All_variable, Event_All_variable)` (runs the window until it closes).
// Both are bound by the load steps when the module executes, not by the method table. The module
// loads into one interpreter per process, and only once: a later import hands back the same
// module object.
#include "boundary.hpp"
#include "load.hpp"

#include <cstdint>

namespace {

namespace py = pybind11;

// Process-wide load state. Never reset: the interpreter that first created the module, and the
// module object whose load steps ran (a strong reference, kept for the life of the process).
std::int64_t loaded_interpreter = -1;
PyObject* loaded_module = nullptr;

// Copies one attribute of the spec into the namespace; a spec without it is fine.
void copy_spec_entry(py::handle spec, const char* attribute, py::dict ns, const char* name,
                     bool none_means_absent = false) {
    PyObject* value = PyObject_GetAttrString(spec.ptr(), attribute);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    auto owned = py::reinterpret_steal<py::object>(value);
    if (none_means_absent && owned.is_none()) return;
    ns[name] = owned;
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    // Checked with the bare C API before anything else: the C++ helpers keep per-process state
    // that belongs to the first interpreter and must not be touched from another one.
    std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return nullptr;
    if (loaded_interpreter == -1) loaded_interpreter = current;
    if (current != loaded_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (loaded_module != nullptr) return Py_NewRef(loaded_module);

    return gui::boundary([&]() -> py::object {
        py::handle spec_handle(spec);
        py::object name = spec_handle.attr("name");
        auto module = py::reinterpret_steal<py::object>(PyModule_NewObject(name.ptr()));
        if (!module) throw py::error_already_set();
        py::dict ns = module.attr("__dict__");
        copy_spec_entry(spec_handle, "loader", ns, "__loader__");
        copy_spec_entry(spec_handle, "origin", ns, "__file__");
        copy_spec_entry(spec_handle, "parent", ns, "__package__");
        copy_spec_entry(spec_handle, "submodule_search_locations", ns, "__path__", true);
        return module;
    });
}

int exec(PyObject* module) {
    if (loaded_module == module) return 0;
    if (loaded_module != nullptr) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'GUI' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    Py_INCREF(module);
    loaded_module = module;
    int status = gui::boundary_status(
        [&] { gui::run_load_steps(py::reinterpret_borrow<py::module_>(module)); });
    // A failed load forgets the object, so that the next import starts over.
    if (status != 0) Py_CLEAR(loaded_module);
    return status;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "GUI",       // m_name
    nullptr,     // m_doc
    0,           // m_size
    no_methods,  // m_methods
    slots,       // m_slots
    nullptr,     // m_traverse
    nullptr,     // m_clear
    nullptr,     // m_free
};

}  // namespace

PyMODINIT_FUNC PyInit_GUI() { return PyModuleDef_Init(&definition); }
