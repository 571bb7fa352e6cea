// The progress poller, run by the Tk timer every 500 ms.
#pragma once

#include "state/handler_state.hpp"

namespace gui::jobflow {

// Milliseconds between the end of one run and the start of the next.
inline constexpr int poll_period_ms = 500;

// Shows whether a job runs, takes at most one worker item into the results box, re-arms.
void poll(state::HandlerState& s);

}  // namespace gui::jobflow
