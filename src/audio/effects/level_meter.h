#pragma once

#include "audio/streams/atomic_f32.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tavrin::audio::effects::level_meter {

// Channels a level handle holds; wider blocks are metered on their first MAX_CHANNELS channels.
inline constexpr std::size_t MAX_CHANNELS = 64;

// What the meter thread reads: per channel the held peak and the last block's RMS (linear).
struct LevelReading {
  std::vector<float> peaks;
  std::vector<float> rms;
};

// Per-channel peak and RMS of one node, stream or output. Written by real-time threads with
// update_meter, read by the meter thread; several writers may share one handle (last block
// wins). Copies share the cells.
class MeterHandle {
 public:
  explicit MeterHandle(std::string node_id);

  const std::string& node_id() const noexcept { return node_id_; }

  // Meter thread: the held peaks and RMS of the channels last seen; each held peak is then
  // lowered to 0.85 of its value (a separate load and store: a peak written in between is lost).
  LevelReading snapshot_and_decay() const;

  // For the meter thread and tests: the shared cells.
  struct Cells {
    std::atomic<std::uint32_t> channels{0};
    std::array<streams::AtomicF32, MAX_CHANNELS> peaks;
    std::array<streams::AtomicF32, MAX_CHANNELS> rms;
  };
  Cells& cells() const noexcept { return *cells_; }

 private:
  std::string node_id_;
  std::shared_ptr<Cells> cells_;
};

// RT (any audio thread): no allocation, locks, logging or blocking calls.
// Meters one interleaved block of `channels` channels: raises each held peak to the block's
// peak and sets each RMS to the block's. Channels 0 or a block shorter than one frame leave the
// handle unchanged.
void update_meter(const MeterHandle& handle, std::span<const float> samples, std::size_t channels) noexcept;
// The same for the block as a gain of `scale` would leave it (peaks and RMS scale with it), for
// a meter whose reading follows a volume the samples have not been through.
void update_meter(const MeterHandle& handle, std::span<const float> samples, std::size_t channels,
                  float scale) noexcept;

}  // namespace tavrin::audio::effects::level_meter
