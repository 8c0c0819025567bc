#pragma once

#include "audio/clock/stop_signal.h"
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace tavrin::audio::pipeline::meter {

// The handle of the meter or xrun thread: its stop flag and its thread. Releasing it (also on
// destruction) sets the flag, then waits for the thread, however that ended.
class XrunTickThread {
 public:
  using StopFlag = std::shared_ptr<clock::StopSignal>;

  XrunTickThread(StopFlag stop, std::thread thread) : stop_(std::move(stop)), join_(std::move(thread)) {}
  XrunTickThread(XrunTickThread&& other) noexcept
      : stop_(std::move(other.stop_)), join_(std::exchange(other.join_, std::nullopt)) {}
  XrunTickThread& operator=(XrunTickThread&& other) noexcept;
  XrunTickThread(const XrunTickThread&) = delete;
  XrunTickThread& operator=(const XrunTickThread&) = delete;
  ~XrunTickThread() { release(); }

  void release() noexcept;

 private:
  StopFlag stop_;
  std::optional<std::thread> join_;  // taken when joined
};

}  // namespace tavrin::audio::pipeline::meter
