// The start button's handler.
#pragma once

#include "state/handler_state.hpp"

namespace gui::jobflow {

// Raises the busy flag, sends one start request, and clears the results box for the new job.
void search_start(state::HandlerState& s);

}  // namespace gui::jobflow
