#pragma once

// What keeps one speaker output playing: its device stream and its DSP worker. Each is stopped
// by releasing it; the pipeline stops the stream before the worker that feeds it.

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "audio/clock/wakeup.h"
#include "audio/pipeline/output/live_speaker_streams.h"

namespace tavrin::audio::pipeline::output {

namespace linux {
// A PipeWire playback stream. Destroying it stops the stream.
class SpeakerStream {
 public:
  virtual ~SpeakerStream() = default;
};

// The stream of one speaker and, for a stream counted in LIVE_SPEAKER_STREAMS, its place in that
// count, given back by `end_live` (the pipeline does so after the speaker's worker has stopped).
class SpeakerHandle {
 public:
  explicit SpeakerHandle(std::unique_ptr<SpeakerStream> stream, bool counted = false)
      : stream_(std::move(stream)), counted_(counted) {}
  SpeakerHandle(SpeakerHandle&& other) noexcept
      : stream_(std::move(other.stream_)), counted_(std::exchange(other.counted_, false)) {}
  SpeakerHandle& operator=(SpeakerHandle&&) = delete;
  SpeakerHandle(const SpeakerHandle&) = delete;
  SpeakerHandle& operator=(const SpeakerHandle&) = delete;
  ~SpeakerHandle() {
    release();
    end_live();
  }

  void release() noexcept { stream_.reset(); }
  void end_live() noexcept {
    if (std::exchange(counted_, false)) LIVE_SPEAKER_STREAMS.fetch_sub(1);
  }

 private:
  std::unique_ptr<SpeakerStream> stream_;
  bool counted_;
};
}  // namespace linux

// A speaker's DSP worker: its stop flag, thread and the wake-up call of its clock. Releasing it
// (also on destruction) sets the flag, wakes the clock, then waits for the thread.
class SpeakerWorker {
 public:
  using StopFlag = std::shared_ptr<std::atomic<bool>>;

  SpeakerWorker(StopFlag stop, std::thread thread, std::shared_ptr<clock::Wakeup> wakeup = nullptr)
      : stop_(std::move(stop)), join_(std::move(thread)), wakeup_(std::move(wakeup)) {}
  SpeakerWorker(SpeakerWorker&& other) noexcept
      : stop_(std::move(other.stop_)),
        join_(std::exchange(other.join_, std::nullopt)),
        wakeup_(std::move(other.wakeup_)) {}
  SpeakerWorker& operator=(SpeakerWorker&&) = delete;
  SpeakerWorker(const SpeakerWorker&) = delete;
  SpeakerWorker& operator=(const SpeakerWorker&) = delete;
  ~SpeakerWorker() { release(); }

  void release() noexcept {
    if (stop_) stop_->exchange(true, std::memory_order_acq_rel);
    if (wakeup_) wakeup_->notify();
    std::optional<std::thread> thread = std::exchange(join_, std::nullopt);
    if (thread && thread->joinable()) thread->join();
  }

 private:
  StopFlag stop_;
  std::optional<std::thread> join_;  // taken when joined
  std::shared_ptr<clock::Wakeup> wakeup_;
};

}  // namespace tavrin::audio::pipeline::output
