/*
 * Binds the generic serve loop to the real pipeline type.
 */
#include "audio/engine/engine.h"

#include "audio/engine/running_pipeline.h"

namespace tavrin::audio::engine {

void run(CommandReceiver rx) noexcept { serve<pipeline::ActivePipeline>(std::move(rx)); }

}  // namespace tavrin::audio::engine
