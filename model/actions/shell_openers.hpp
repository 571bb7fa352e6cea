// The working folder in the file manager, and the help page in the web browser.
#pragma once

#include "window/handler_state.hpp"

namespace gui::actions {

void open_working_folder(window::HandlerState& s);  // button_event_005
void open_help_page(window::HandlerState& s);       // button_event_008

}  // namespace gui::actions
