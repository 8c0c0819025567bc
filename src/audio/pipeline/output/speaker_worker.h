#pragma once

// The worker of a speaker output: paced by how full the speaker ring is, it meters each block
// and pushes it into the ring that the playback stream drains.

#include <fmt/core.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/clock/device_fill_clock.h"
#include "audio/clock/wakeup.h"
#include "audio/effects/level_meter.h"
#include "audio/health/health.h"
#include "audio/pipeline/output/late_sources.h"
#include "audio/pipeline/output/output_worker.h"
#include "audio/pipeline/output/rt_thread.h"
#include "audio/pipeline/output/speaker_handles.h"
#include "audio/pipeline/output/speaker_ring.h"
#include "audio/pipeline/worker/worker_loop.h"
#include "audio/streams/bulk_push_counted.h"
#include "lib/owned_thread.h"

namespace tavrin::audio::pipeline::output {

// The speaker's sink: never fails; what does not fit the ring is dropped and counted in
// SPEAKER_RING_OVERRUN_SAMPLES, and fill grows by the whole frames pushed.
struct SpeakerSink {
  streams::SampleProducer* ring;
  std::atomic<std::int64_t>* fill;
  const effects::level_meter::MeterHandle* meter;
  std::size_t channels;     // the speaker's
  std::string_view output;  // its id, for the overload record

  // RT (speaker worker): no allocation, locks, logging or blocking calls.
  worker::SinkResult operator()(std::span<const float> block) noexcept {
    effects::level_meter::update_meter(*meter, block, channels);
    const std::size_t pushed = streams::bulk_push_counted(*ring, block, channels, health::SPEAKER_RING_OVERRUN_SAMPLES);
    fill->fetch_add(static_cast<std::int64_t>(pushed / std::max<std::size_t>(channels, 1)));
    note_overload(output);
    return {};
  }
};

// The speaker's clock, which once the device has started taking blocks (the clock has had to
// wait for room) drops the backlog of the graph's live sources, when its graph has any: what was
// captured while the device was still starting is no use to a route that is to be short. From
// then on it keeps them short before every block.
//
// A graph of nothing but files whose reader has not yet queued the next block waits for it while
// the ring still holds audio for the device. The worker refills the ring in bursts: a device that
// takes 8192 frames a cycle leaves room for seven blocks at once, more than the reader keeps
// queued ahead, and a block that found its file short would reach the device as silence although
// the reader delivers it long before the device needs it.
template <typename G>
class DeviceStartSync final : public clock::ClockSource {
 public:
  DeviceStartSync(clock::DeviceFillClock& clock, worker::DspWorker<G>& worker, clock::TimeSource& time) noexcept
      : clock_(clock), worker_(worker), time_(time) {}

  bool wait_for_tick(const std::atomic<bool>& stop) noexcept override {
    if (!clock_.wait_for_tick(stop)) return false;
    // Found beside the graph type (dag::drop_live_backlog for the compiled graph); a graph
    // without live sources has none.
    if (synced_) {
      if constexpr (requires(G& graph) { keep_live_backlog_short(graph); }) keep_live_backlog_short(worker_.graph());
    } else if (clock_.waited()) {
      synced_ = true;
      if constexpr (requires(G& graph) { drop_live_backlog(graph); }) drop_live_backlog(worker_.graph());
    }
    const std::int64_t queued = clock_.queued();
    if (queued == 0) return true;
    const auto lasts = clock::Nanos(queued * 1'000'000'000 / std::max<std::uint32_t>(clock_.sample_rate(), 1));
    return wait_for_file_sources(worker_.graph(), time_, time_.now() + lasts, &stop) != SourcesWait::Stopped;
  }
  std::uint32_t sample_rate() const noexcept override { return clock_.sample_rate(); }

 private:
  clock::DeviceFillClock& clock_;
  worker::DspWorker<G>& worker_;
  clock::TimeSource& time_;
  bool synced_ = false;
};

// Starts the worker thread "speaker:{rate}" at real-time priority ("speaker"). `fill`, `target`
// and `wakeup` are the worker's side of `speaker_ring` (without `wakeup` the clock wakes every
// 5 ms while it waits); the graph's `channels` must be the speaker's `channels`. A stop request
// also wakes the clock, so it is seen at once. Fails with "spawn speaker worker: {}" when the
// platform refuses the thread; nothing keeps running then.
template <OutputWorkerGraph G>
std::expected<std::pair<lib::OwnedThread, worker::WorkerCtrl<G>>, error::AppError> spawn_speaker_worker(
    streams::SampleProducer ring, FrameCell fill, FrameCell target, std::uint32_t sample_rate, std::uint32_t channels,
    G graph, effects::level_meter::MeterHandle meter, WorkerOptions options = {},
    std::shared_ptr<clock::Wakeup> wakeup = nullptr) {
  const auto block_samples = static_cast<std::size_t>(graph.channels) * clock::BLOCK_FRAMES;
  auto [dsp, ctrl] = worker::dsp_worker(std::move(graph));
  auto pacing = std::make_unique<clock::DeviceFillClock>(fill, std::move(target), sample_rate, *options.time, wakeup);
  auto thread = lib::OwnedThread::spawn(
      fmt::format("speaker:{}", sample_rate),
      [dsp = std::move(dsp), pacing = std::move(pacing), ring = std::move(ring), fill = std::move(fill),
       meter = std::move(meter), channels, sample_rate, block_samples, options,
       wakeup = std::move(wakeup)](std::stop_token token) mutable {
        // The request is mirrored into the flag the loop polls, then the clock is woken: in that
        // order, so the woken clock sees it.
        std::atomic<bool> stop{false};
        clock::StopSignal delay_stop;  // ends the start delay
        const std::stop_callback on_stop(token, [&stop, &wakeup, &delay_stop] {
          stop.store(true, std::memory_order_release);
          if (wakeup) wakeup->notify();
          delay_stop.request();
        });
        RtThread realtime = RtThread::promote("speaker", sample_rate, options.realtime);
        auto worker_side = std::move(dsp);
        start_delay(worker_side, *options.time, delay_stop);
        auto clock = std::move(pacing);
        DeviceStartSync<G> paced(*clock, worker_side, *options.time);
        std::vector<float> block(block_samples, 0.0f);
        const std::string label = options.label.empty() ? std::string("speaker") : options.label;
        SpeakerSink sink{&ring, fill.get(), &meter, channels, label};
        (void)worker::run_worker_loop(worker_side, paced, stop, block, sink);
      });
  if (!thread) return std::unexpected(detail::spawn_error("spawn speaker worker", thread.error()));
  return std::pair<lib::OwnedThread, worker::WorkerCtrl<G>>(std::move(*thread), std::move(ctrl));
}

}  // namespace tavrin::audio::pipeline::output
