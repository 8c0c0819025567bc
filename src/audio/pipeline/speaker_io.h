#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tavrin::audio::pipeline::output {

// A speaker's playback figures, shared by its playback stream (the writer of the four cells),
// its worker, the xrun thread and the output latency query. Copies share the cells and copy
// the latency.
struct SpeakerIo {
  std::shared_ptr<std::atomic<std::uint64_t>> requested_samples;
  std::shared_ptr<std::atomic<std::uint64_t>> read_samples;
  std::shared_ptr<std::atomic<std::uint64_t>> callbacks;
  // Frames the playback side wants queued in the speaker ring; 3072 until its first callback.
  std::shared_ptr<std::atomic<std::int64_t>> target_frames;
  std::uint32_t latency_frames = 0;  // the compiled graph's, when the speaker started
};

}  // namespace tavrin::audio::pipeline::output
