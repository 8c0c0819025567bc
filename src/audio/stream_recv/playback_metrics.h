#pragma once

#include <atomic>
#include <cstdint>

namespace tavrin::audio::stream_recv {

// What the receivers of a text-to-speech source publish for its status. Written by the
// receivers on their real-time workers, read and reset by the session; all lock-free.
struct PlaybackMetrics {
  std::atomic<std::uint64_t> underrun_count{0};      // underrun episodes
  std::atomic<std::uint32_t> jitter_depth{0};        // latest buffered depth, feed samples
  std::atomic<std::uint32_t> jitter_target{0};       // latest target depth, feed samples
  std::atomic<bool> media_reached_output{false};     // a resampled block reached an output
};

}  // namespace tavrin::audio::stream_recv
