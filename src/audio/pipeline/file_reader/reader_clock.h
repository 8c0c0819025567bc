#pragma once

#include <chrono>
#include <memory>

namespace tavrin::audio::pipeline::file_reader {

// The reader's sense of time: its progress timers and its sleeps. Tests put a fake here.
class ReaderClock {
 public:
  virtual ~ReaderClock() = default;
  virtual std::chrono::steady_clock::time_point now() noexcept = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) noexcept = 0;
};

// The steady clock and real sleeps.
std::shared_ptr<ReaderClock> system_reader_clock();

}  // namespace tavrin::audio::pipeline::file_reader
