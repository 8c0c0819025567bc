#pragma once

// The workers whose graph does all the work: a network sender's (its wire sink has already
// pushed the audio into the send rings) and the monitor's (its graph drives meters no real
// output reaches). Both are paced by the system clock at real-time priority and discard the
// block.

#include <expected>
#include <string>
#include <vector>

#include "audio/clock/system_clock_ticker.h"
#include "audio/pipeline/output/late_sources.h"
#include "audio/pipeline/output/output_worker.h"
#include "audio/pipeline/output/rt_thread.h"
#include "audio/pipeline/worker/worker_loop.h"
#include "audio/pw/stream_watch.h"
#include "logs/log.h"

#include <fmt/core.h>

namespace tavrin::audio::pipeline::output {

// How many periods a network sender's clock may fall behind and still keep its schedule.
inline constexpr int NET_SENDER_CATCH_UP_PERIODS = 8;

// How far behind its clock a network sender of nothing but audio files may fall waiting for a
// reader that came late (dag::file_sources_late) before it sends silence in place of the file:
// within the 8 blocks its schedule keeps, so that the blocks waited for follow back to back. A
// reader is an ordinary thread that a loaded machine holds back by more than its 120 ms lead;
// audio sent late is taken by the receive buffers (and recordings) at the other end, silence sent
// in its place is lost to all of them.
inline constexpr std::chrono::milliseconds NET_SENDER_FILE_PATIENCE{120};

namespace detail {

struct DiscardingSink {
  const WorkerOptions& options;
  std::string_view worker;
  // RT (output worker): keeps nothing; ends the worker once the device captures its graph reads
  // have lost their server.
  worker::SinkResult operator()(std::span<const float>) const noexcept {
    if (options.captures_lost()) return std::unexpected(pw::pipewire_error(pw::SERVER_LOST_TEXT));
    note_overload(worker);
    return {};
  }
};

template <OutputWorkerGraph G>
std::expected<WorkerHandle<G>, error::AppError> start_ticker_worker(std::string name, std::string_view error_prefix,
                                                                    int catch_up_periods, clock::Nanos file_patience,
                                                                    G graph, WorkerOptions options) {
  const auto block_samples = static_cast<std::size_t>(graph.channels) * clock::BLOCK_FRAMES;
  const std::uint32_t rate = graph.sample_rate;
  auto [dsp, ctrl] = worker::dsp_worker(std::move(graph));
  auto pacing = std::make_unique<clock::SystemClockTicker>(
      rate, catch_up_periods * clock::SystemClockTicker::period_for(rate), *options.time);
  auto thread = detail::spawn_named(
      name, error_prefix,
      [dsp = std::move(dsp), pacing = std::move(pacing), worker_name = name, rate, block_samples, file_patience,
       options](const std::atomic<bool>& stop, clock::StopSignal& woken) mutable {
        RtThread realtime = RtThread::promote(worker_name, rate, options.realtime);
        auto worker_side = std::move(dsp);
        start_delay(worker_side, *options.time, woken);
        auto clock = std::move(pacing);
        std::vector<float> block(block_samples, 0.0f);
        DiscardingSink sink{options, worker_name};
        // A patience of 0 (the monitor) waits for nothing: the tick is due by the time it is woken.
        LateSourceWait<G> paced(*clock, worker_side, *options.time,
                                {.files = file_patience, .receivers = std::nullopt});
        const worker::SinkResult ended = worker::run_worker_loop(worker_side, paced, stop, block, sink);
        if (!ended) {
          TLOG_WARN(fmt::format("{} worker stopped: {}", worker_name, ended.error().debug()));
        }
      });
  if (!thread) return std::unexpected(std::move(thread.error()));
  return WorkerHandle<G>{std::move(ctrl), std::move(*thread)};
}

}  // namespace detail

// The worker thread "netsender", keeping its schedule through stalls of up to 8 blocks and
// waiting up to NET_SENDER_FILE_PATIENCE for the late reader of a graph of nothing but files. Fails
// with "spawn net sender worker: {}" when the platform refuses the thread.
template <OutputWorkerGraph G>
std::expected<WorkerHandle<G>, error::AppError> start_wire_sender_worker(G graph, WorkerOptions options = {}) {
  return detail::start_ticker_worker("netsender", "spawn net sender worker", NET_SENDER_CATCH_UP_PERIODS,
                                     NET_SENDER_FILE_PATIENCE, std::move(graph), std::move(options));
}

// The worker thread "monitor". Fails with "spawn monitor worker: {}" when the platform refuses
// the thread.
template <OutputWorkerGraph G>
std::expected<WorkerHandle<G>, error::AppError> start_monitor_worker(G graph, WorkerOptions options = {}) {
  return detail::start_ticker_worker("monitor", "spawn monitor worker", 0, clock::Nanos::zero(), std::move(graph),
                                     std::move(options));
}

}  // namespace tavrin::audio::pipeline::output
