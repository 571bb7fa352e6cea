// Parameters: every window starts from these defaults, and nothing is ever saved.
#include "parameters.hpp"

#include "boundary.hpp"

namespace gui {

namespace {

// Each store looks the dictionary up again through the instance, as attribute code would.
void store_defaults(py::handle self) {
    self.attr("parameters") = py::dict();
    auto store = [&](const char* name, py::object value) { settings_of(self)[name] = value; };
    store("顯示免用統一發票章", py::bool_(false));
    store("顯示負責人章", py::bool_(false));
    store("顯示日期", py::bool_(true));
    store(key::text_size_ratio, py::int_(1));
    store(key::chinese_font, py::str("標楷體"));
    store(key::english_font, py::str("Calibri"));
    store(key::closest_patent_count, py::int_(5));
}

// The initialiser takes the instance and nothing else; a keyword is one argument too many like
// any other, so every wrong call gets the same count text.
PyObject* parameters_init(PyObject*, PyObject* args, PyObject* kwargs) {
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    bool has_keywords = kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0;
    if (given != 1 || has_keywords) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     "__init__", "exactly", static_cast<Py_ssize_t>(1), "", given);
        return nullptr;
    }
    return boundary([&] {
        store_defaults(PyTuple_GET_ITEM(args, 0));
        return py::none();
    });
}

PyMethodDef init_definition = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parameters_init)),
                               METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace

py::object make_parameters_class() {
    auto function = py::reinterpret_steal<py::object>(PyCFunction_New(&init_definition, nullptr));
    if (!function) throw py::error_already_set();
    // An instance method object binds like a def: the instance arrives as the first argument.
    auto initialiser = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!initialiser) throw py::error_already_set();
    py::dict ns;
    ns["__module__"] = "GUI";
    ns["__init__"] = initialiser;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    return type("Parameters", py::make_tuple(py::reinterpret_borrow<py::object>(
                                  reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                ns);
}

}  // namespace gui
