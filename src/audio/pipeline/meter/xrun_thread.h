#pragma once

#include <chrono>
#include <expected>
#include <vector>

#include "audio/clock/time_source.h"
#include "audio/pipeline/dag/output_meta.h"
#include "audio/pipeline/dag/source_meta.h"
#include "audio/pipeline/meter/xrun_watch.h"
#include "error/app_error.h"
#include "lib/owned_thread.h"

namespace tavrin::audio::pipeline::meter {

// The xrun thread's period. A release ends its sleep at once.
inline constexpr std::chrono::seconds XRUN_TICK{1};

// Starts "xrun-tick" with fresh baselines of `sources` and `outputs`: every tick it sleeps one
// second and reports what went wrong since the previous one (XrunWatch). Fails with
// "spawn xrun tick thread: {}" when the platform refuses the thread.
std::expected<lib::OwnedThread, error::AppError> spawn_xrun_thread(std::vector<dag::SourceMeta> sources,
                                                                   std::vector<dag::OutputMeta> outputs,
                                                                   clock::TimeSource& time = clock::real_time(),
                                                                   PaddingTold told = {});

}  // namespace tavrin::audio::pipeline::meter
