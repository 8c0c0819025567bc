#pragma once

// The ring between a speaker's worker and its playback stream, with the counters both sides
// share: the worker keeps the ring topped up to the target fill that the playback callback sets
// from its device period.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/clock/wakeup.h"
#include "audio/pipeline/speaker_io.h"
#include "audio/streams/spsc_ring.h"

namespace tavrin::audio::pipeline::output {

using FrameCell = std::shared_ptr<std::atomic<std::int64_t>>;
using CountCell = std::shared_ptr<std::atomic<std::uint64_t>>;

// Frames the worker keeps queued for small device periods (64 ms at 48000 Hz), and the target
// before the first callback.
inline constexpr std::int64_t MIN_TARGET_FRAMES = 3072;
// The ring holds one second at 48000 Hz.
inline constexpr std::size_t SPEAKER_RING_FRAMES = 48000;

// The target fill after a callback that asked for `frames_asked` frames: 3072 below one block,
// else the device period plus 2048 frames, capped so that a period and the target fit the ring,
// and never below 3072.
std::int64_t playback_target(std::uint64_t frames_asked) noexcept;

// The playback stream's side: the reading end and the cells it writes.
struct SpeakerPlayback {
  streams::SampleConsumer ring;
  FrameCell fill;
  FrameCell target;
  CountCell requested_samples;
  CountCell read_samples;
  CountCell callbacks;
  std::uint32_t channels = 0;
  std::shared_ptr<clock::Wakeup> wakeup;  // the worker's clock; called once a block fits below the target

  // RT (playback callback): no allocation, locks, logging or blocking calls.
  // One device callback: fills `out` from the ring, zeros what the ring could not give (counted
  // in OUTPUT_UNDERRUN_SAMPLES), updates fill, target and the three counters, and wakes the
  // worker's clock when a block now fits below the target. Returns the samples taken from the
  // ring.
  std::size_t fill_buffer(std::span<float> out) noexcept;
};

// The worker's side of the fill accounting.
struct SpeakerFeed {
  FrameCell fill;
  FrameCell target;
  std::shared_ptr<clock::Wakeup> wakeup;
};

struct SpeakerRing {
  streams::SampleProducer producer;  // for the speaker worker
  SpeakerPlayback playback;
  SpeakerFeed feed;
  SpeakerIo io;
};

// A ring of `channels` × 48000 samples, fill 0, target 3072, counters 0.
SpeakerRing speaker_ring(std::uint32_t channels, std::uint32_t latency_frames);

}  // namespace tavrin::audio::pipeline::output
