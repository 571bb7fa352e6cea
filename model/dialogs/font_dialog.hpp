// The "設定" dialog for the report's two fonts and its text-size ratio.
#pragma once

#include "state/handler_state.hpp"

namespace gui::dialogs {

// Opens a new dialog and returns at once; its "確認" button stores the choices.
void open_font_dialog(state::HandlerState& s);

}  // namespace gui::dialogs
