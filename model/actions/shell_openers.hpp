// The working folder in the file manager, and the help page in the web browser.
#pragma once

#include "state/handler_state.hpp"

namespace gui::actions {

void open_working_folder(state::HandlerState& s);  // button_event_005
void open_help_page(state::HandlerState& s);       // button_event_008

}  // namespace gui::actions
