#include "audio/pipeline/worker/dsp_worker.h"
#include "audio/pipeline/worker/worker_loop.h"
#include "logs/log.h"

namespace tavrin::audio::pipeline::worker {

error::AppError swap_queue_full() { return error::AppError::stream("worker swap queue full"); }

void log_sink_failure(const error::AppError& error) noexcept {
  TLOG_WARN("DSP worker sink failed; stopping", logs::error("error", error));
}

}  // namespace tavrin::audio::pipeline::worker
