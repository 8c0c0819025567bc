/*
 * Holds the parts of the worker and its loop that do not depend on the graph type: the full-queue
 * error, the scrubbing of finished blocks and the sink-failure record.
 */
#include "audio/pipeline/worker/dsp_worker.h"
#include "audio/pipeline/worker/worker_loop.h"
#include "audio/health/health.h"
#include "logs/log.h"

#include <cmath>

namespace tavrin::audio::pipeline::worker {

error::AppError swap_queue_full() { return error::AppError::stream("worker swap queue full"); }

std::size_t zero_non_finite(std::span<float> block) noexcept {
  std::size_t bad = 0;
  for (float& sample : block) {
    if (!std::isfinite(sample)) {
      sample = 0.0f;
      ++bad;
    }
  }
  // One update per block at most, and none when every sample was finite.
  if (bad > 0) health::count(health::NON_FINITE_SAMPLES, bad);
  return bad;
}

void log_sink_failure(const error::AppError& error) noexcept {
  TLOG_WARN("DSP worker sink failed; stopping", logs::error("error", error));
}

}  // namespace tavrin::audio::pipeline::worker
