#pragma once

// The loop every output worker runs: take pending graphs, wait for the clock, process one block,
// hand it to the output's sink.

#include <atomic>
#include <concepts>
#include <expected>
#include <span>

#include "audio/clock/clock_source.h"
#include "audio/pipeline/worker/dsp_worker.h"
#include "error/app_error.h"

namespace tavrin::audio::pipeline::worker {

using SinkResult = std::expected<void, error::AppError>;

// What takes each finished block: a speaker ring, an encoder, or nothing.
template <typename S>
concept BlockSink = requires(S& sink, std::span<const float> block) {
  { sink(block) }
  noexcept->std::same_as<SinkResult>;
};

// Whether the worker should process another block at once, without waiting for its clock.
template <typename B, typename G>
concept CatchUpRule = requires(B& rule, const G& graph) {
  { rule(graph) }
  noexcept->std::same_as<bool>;
};

// Never ahead of the clock: what every real-time output uses.
struct NoCatchUp {
  template <typename G>
  bool operator()(const G&) const noexcept {
    return false;
  }
};

// RT: replaces every NaN or infinite sample of a finished block with 0 and counts them in
// health::NON_FINITE_SAMPLES, so no encoder or device is ever handed one. Returns the count.
std::size_t zero_non_finite(std::span<float> block) noexcept;

// Writes the WARN record "DSP worker sink failed; stopping" with `error`.
void log_sink_failure(const error::AppError& error) noexcept;

// RT (output worker): no allocation, locks or blocking calls besides the clock's sleeps; the only
// record is the sink-failure WARN on the way out.
// Runs until the clock sees `stop` (success) or the sink fails (that failure, already logged). A
// swap takes effect at the next block boundary. `block` is the worker's output block, sized for
// the graph's channels once when the worker starts. `catch_up` lets a worker that fell behind
// its sources process extra blocks back to back; the stop flag is still seen before each one.
template <WorkerGraph G, BlockSink Sink, CatchUpRule<G> CatchUp = NoCatchUp>
SinkResult run_worker_loop(DspWorker<G>& worker, clock::ClockSource& clock, const std::atomic<bool>& stop,
                           std::span<float> block, Sink& sink, CatchUp catch_up = {}) noexcept {
  bool behind = false;
  for (;;) {
    worker.swap_pending();
    if (behind) {
      if (stop.load(std::memory_order_acquire)) return {};
    } else if (!clock.wait_for_tick(stop)) {
      return {};
    }
    worker.graph().process_block(block);
    zero_non_finite(block);
    if (SinkResult result = sink(std::span<const float>(block)); !result) {
      log_sink_failure(result.error());
      return result;
    }
    behind = catch_up(static_cast<const G&>(worker.graph()));
  }
}

}  // namespace tavrin::audio::pipeline::worker
