#pragma once

#include "state/app_state.h"

namespace tavrin::startup {

// A recording still running when the process ends would be left without its sizes and trailer:
// the pipeline is stopped first, through the control thread, within the request bridge's time
// limit. Blocks until the control thread answers or the limit passes.
void stop_pipeline_before_exit(const state::AppState& state);

}  // namespace tavrin::startup
