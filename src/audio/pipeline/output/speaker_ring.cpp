#include "audio/pipeline/output/speaker_ring.h"

#include <algorithm>

#include "audio/clock/device_fill_clock.h"
#include "audio/health/health.h"

namespace tavrin::audio::pipeline::output {

std::int64_t playback_target(std::uint64_t frames_asked) noexcept {
  constexpr std::uint64_t block = 1024;
  constexpr std::uint64_t headroom = 2048;
  if (frames_asked < block) return MIN_TARGET_FRAMES;
  const std::uint64_t wanted = frames_asked + headroom;
  const std::uint64_t cap = wanted <= SPEAKER_RING_FRAMES ? SPEAKER_RING_FRAMES - wanted : 0;
  return static_cast<std::int64_t>(std::min(wanted, std::max<std::uint64_t>(MIN_TARGET_FRAMES, cap)));
}

std::size_t SpeakerPlayback::fill_buffer(std::span<float> out) noexcept {
  const std::size_t ch = std::max<std::uint32_t>(channels, 1);
  const std::size_t taken = ring.pop(out);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(taken), out.end(), 0.0f);
  if (taken < out.size()) health::count(health::OUTPUT_UNDERRUN_SAMPLES, out.size() - taken);
  const std::int64_t frames = static_cast<std::int64_t>(taken / ch);
  const std::int64_t fill_after = fill->fetch_sub(frames) - frames;
  const std::int64_t target_after = playback_target(out.size() / ch);
  target->store(target_after);
  requested_samples->fetch_add(out.size(), std::memory_order_relaxed);
  read_samples->fetch_add(taken, std::memory_order_relaxed);
  callbacks->fetch_add(1, std::memory_order_relaxed);
  // The worker waits for room for a whole block: a period that leaves none would wake it for
  // nothing (at a 256-frame period, three calls in four). What it pushes meanwhile only takes
  // room, so a call skipped here never hides room it needed to hear of.
  if (wakeup && clock::block_fits_below_target(fill_after, target_after)) wakeup->notify();
  return taken;
}

SpeakerRing speaker_ring(std::uint32_t channels, std::uint32_t latency_frames) {
  auto [producer, consumer] = streams::sample_ring(std::size_t{channels} * SPEAKER_RING_FRAMES);
  auto fill = std::make_shared<std::atomic<std::int64_t>>(0);
  auto target = std::make_shared<std::atomic<std::int64_t>>(MIN_TARGET_FRAMES);
  auto requested = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto read = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto callbacks = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto wakeup = std::make_shared<clock::Wakeup>();
  return SpeakerRing{
      std::move(producer),
      SpeakerPlayback{std::move(consumer), fill, target, requested, read, callbacks, channels, wakeup},
      SpeakerFeed{fill, target, wakeup},
      SpeakerIo{requested, read, callbacks, target, latency_frames},
  };
}

}  // namespace tavrin::audio::pipeline::output
