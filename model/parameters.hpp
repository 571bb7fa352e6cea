// The report settings of one window: the class Parameters.
#pragma once

#include <pybind11/pybind11.h>

namespace gui {

namespace py = pybind11;

// Settings keys that other files read or write.
namespace key {
inline constexpr const char* text_size_ratio = "文字大小比例";
inline constexpr const char* chinese_font = "中文文字字體";
inline constexpr const char* english_font = "英文文字字體";
inline constexpr const char* closest_patent_count = "分析最接近專利數量";
}  // namespace key

// A new class Parameters: a plain class whose only method is its initialiser.
py::object make_parameters_class();

// The settings dictionary of a Parameters instance.
inline py::object settings_of(py::handle record) { return record.attr("parameters"); }

}  // namespace gui
