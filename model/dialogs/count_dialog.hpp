// The "設定" dialog for the number of closest patents the report analyses.
#pragma once

#include "state/handler_state.hpp"

namespace gui::dialogs {

// Opens a new dialog and returns at once; its "確認" button stores the count.
void open_count_dialog(state::HandlerState& s);

}  // namespace gui::dialogs
