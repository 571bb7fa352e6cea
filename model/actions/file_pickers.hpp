// Choosing the report's input files, and clearing the entry table.
#pragma once

#include "state/handler_state.hpp"

namespace gui::actions {

void clear_table(state::HandlerState& s);         // button_event_003
void choose_template(state::HandlerState& s);     // button_event_006
void choose_patent_file(state::HandlerState& s);  // button_event_007

}  // namespace gui::actions
