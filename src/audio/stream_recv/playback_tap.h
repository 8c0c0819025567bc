#pragma once

// The graph-side end of one inbound mono channel inside one consumer: the consuming end of the
// channel's ring and the block it produced for the current output block.
//
// This form plays the feed at the graph's rate, one output block per graph block once a whole
// block is queued, silent otherwise; buffering targets, drift correction and rate conversion
// belong to the network side's own taps.

#include <array>
#include <cstddef>
#include <span>

#include "audio/streams/spsc_ring.h"

namespace tavrin::audio::stream_recv {

inline constexpr std::size_t TAP_BLOCK_SAMPLES = 1024;

class PlaybackTap {
 public:
  explicit PlaybackTap(streams::SampleConsumer ring) noexcept : ring_(std::move(ring)) {}

  // RT (output worker): no allocation, lock, logging or wait.
  // Takes this block's samples from the ring when a whole block is queued; plays nothing
  // otherwise.
  void play() noexcept { produced_len_ = ring_.queued() >= TAP_BLOCK_SAMPLES ? ring_.pop(block_out_) : 0; }

  // What the last play() produced (empty when silent).
  std::span<const float> produced() const noexcept { return std::span<const float>(block_out_).first(produced_len_); }

 private:
  streams::SampleConsumer ring_;
  std::array<float, TAP_BLOCK_SAMPLES> block_out_{};
  std::size_t produced_len_ = 0;
};

}  // namespace tavrin::audio::stream_recv
