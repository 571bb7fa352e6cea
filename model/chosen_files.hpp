// The rows of the entry table that the file pickers fill. The same names are the keys under
// which the start request carries a chosen path, so the pickers and the start share them.
#pragma once

namespace gui::chosen {

inline constexpr const char* patent_file = "專利檔案路徑";
inline constexpr const char* template_file = "範本檔案路徑";

}  // namespace gui::chosen
