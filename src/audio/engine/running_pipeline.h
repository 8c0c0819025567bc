#pragma once

#include "audio/engine/control_loop.h"
#include "audio/pipeline/active_pipeline.h"

namespace tavrin::audio::engine {

// The pipeline the control thread runs, with the id of the Start that made it.
using RunningPipeline = BasicRunningPipeline<pipeline::ActivePipeline>;

}  // namespace tavrin::audio::engine
