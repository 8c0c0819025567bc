#pragma once

#include "audio/clock/stop_signal.h"

#include <chrono>
#include <memory>

namespace tavrin::audio::pipeline::file_reader {

// The reader's sense of time: its progress timers and its sleeps. Tests put a fake here.
class ReaderClock {
 public:
  virtual ~ReaderClock() = default;
  virtual std::chrono::steady_clock::time_point now() noexcept = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) noexcept = 0;
  // Sleeps `duration`, or less once `stop` is requested. A clock that cannot be woken (a test's
  // fake) sleeps the whole duration.
  virtual void sleep_unless_stopped(std::chrono::nanoseconds duration, clock::StopSignal& stop) noexcept {
    (void)stop;
    sleep_for(duration);
  }
};

// The steady clock and real sleeps.
std::shared_ptr<ReaderClock> system_reader_clock();

}  // namespace tavrin::audio::pipeline::file_reader
