#pragma once

#include "state/app_state.h"

#include <memory>

namespace tavrin::startup {

// A recording still running when the process ends would be left without its sizes and trailer:
// the pipeline is stopped first, through the control thread, within the request bridge's time
// limit. Blocks until the control thread answers or the limit passes.
void stop_pipeline_before_exit(const state::AppState& state);

// SIGTERM and SIGINT reach the program through the window's main loop. Once a plugin's teardown
// holds the main thread past its bound (audio::plugins::main_thread), that loop takes them no
// more: from then on they are taken by a thread of their own, which stops the pipeline as above
// and ends the process with status 0.
void end_on_stop_signals_while_main_thread_held(std::shared_ptr<const state::AppState> state);

}  // namespace tavrin::startup
