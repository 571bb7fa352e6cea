// The notice is opened from a working copy in the temporary folder, never from the installed
// resource itself. The copy is written beside its final place and renamed over it, so a copy
// that fails midway never leaves a broken working copy to be opened later.
#include "actions/notice_viewer.hpp"

#include "bindings.hpp"
#include "guards.hpp"
#include "platform.hpp"

namespace gui::actions {

namespace {

using namespace pybind11::literals;

bool copy_is_current(py::handle os, py::handle source, py::handle copy) {
    py::object path = os.attr("path");
    if (!path.attr("exists")(copy).cast<bool>()) return false;
    if (!path.attr("exists")(source).cast<bool>()) return true;  // nothing newer to copy
    py::object a = os.attr("stat")(source), b = os.attr("stat")(copy);
    auto same = [&](const char* field) { return py::object(a.attr(field)).equal(b.attr(field)); };
    return same("st_size") && same("st_mtime_ns");
}

void replace_copy(py::handle globals, py::handle source, py::handle copy) {
    py::object os = bound(globals, "os");
    py::object made = py::module_::import("tempfile").attr("mkstemp")(
        "dir"_a = os.attr("path").attr("dirname")(copy), "prefix"_a = ".版權宣告-", "suffix"_a = ".part");
    os.attr("close")(made[py::int_(0)]);
    py::object part = made[py::int_(1)];
    try {
        bound(globals, "shutil").attr("copy2")(source, part);
        os.attr("replace")(part, copy);
    } catch (...) {
        guard::silently([&] { os.attr("remove")(part); });
        throw;
    }
}

void show_notice(py::handle globals) {
    py::object os = bound(globals, "os");
    for (py::handle folder : platform::temporary_folders()) {
        guard::silently([&] { os.attr("mkdir")(folder); });
    }
    py::str copy = platform::notice_copy();
    guard::printing("版權宣告 --> ", [&] {
        py::str source = platform::resource(globals, "版權宣告.pdf");
        if (!copy_is_current(os, source, copy)) replace_copy(globals, source, copy);
    });
    guard::printing("無法打開檔案: ", [&] { platform::open_document(globals, copy); });
}

}  // namespace

py::object make_notice_viewer(py::handle globals) {
    py::object module_globals = py::reinterpret_borrow<py::object>(globals);
    return py::cpp_function([module_globals] { show_notice(module_globals); },
                            py::name("button_event_003_B"));
}

}  // namespace gui::actions
