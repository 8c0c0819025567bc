#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tavrin::audio::clock {

// What paces an output worker: one tick per block.
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // RT (output worker): no allocation, locks or logging; sleeps only.
  // True when the next block is due; false when `stop` was found set. May sleep.
  virtual bool wait_for_tick(const std::atomic<bool>& stop) noexcept = 0;
  // The rate the clock was made for.
  virtual std::uint32_t sample_rate() const noexcept = 0;
};

using BoxedClock = std::unique_ptr<ClockSource>;

// Frames per engine block, the unit every clock ticks in.
inline constexpr std::uint32_t BLOCK_FRAMES = 1024;

}  // namespace tavrin::audio::clock
