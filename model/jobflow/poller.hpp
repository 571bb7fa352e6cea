// The progress poller, run by the Tk timer every 500 ms.
#pragma once

#include "state/handler_state.hpp"

namespace gui::jobflow {

// Milliseconds between the end of one run and the start of the next.
inline constexpr int poll_period_ms = 500;

// Shows whether a job runs, shows at most one item of the newest job in the results box (and
// drops what replaced jobs still send), re-arms.
void poll(state::HandlerState& s);

}  // namespace gui::jobflow
