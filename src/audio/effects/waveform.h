#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tavrin::audio::effects::waveform {

// Channels a tap keeps per frame; wider blocks keep their first MAX_CHANNELS channels.
inline constexpr std::size_t MAX_CHANNELS = 64;
// Ring sizes of the two tap kinds, in frames.
inline constexpr std::size_t WAVEFORM_FRAMES = 1024;
inline constexpr std::size_t SPECTRUM_FRAMES = 4096;

// The ring of the most recent samples; guarded by the handle's lock.
struct WaveformState {
  std::vector<float> buffer;  // capacity x MAX_CHANNELS samples, zero-filled
  std::size_t capacity = 0;   // frames
  std::size_t channels = 0;   // channel count of the stored samples; 0 before the first block
  std::size_t write_pos = 0;  // frames
};

struct WaveformSnapshot {
  std::vector<float> samples;  // interleaved, oldest first
  std::size_t channels = 1;
};

// The sample tap of a "waveform" (1024 frames) or "spectrum" (4096 frames) node. Written by the
// node's instances on the output workers, which only ever try the lock; read by the meter
// thread, which waits for it. Copies share the ring.
class WaveformHandle {
 public:
  WaveformHandle(std::string node_id, std::uint32_t sample_rate, std::size_t capacity);

  const std::string& node_id() const noexcept { return node_id_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }

  // RT (output worker): no allocation, logging or blocking calls; the lock is only tried.
  // Records one block of BLOCK_FRAMES x channels samples; a block that meets the lock held by
  // the reader is not recorded.
  void tap(std::span<const float> samples) const noexcept;

  // Meter thread: the whole ring, oldest frame first, with its channel count (at least 1).
  WaveformSnapshot snapshot() const;

 private:
  // A lock the real-time side can take without ever entering the kernel: acquiring is a single
  // exchange, releasing a store. Only the reader waits, by yielding.
  struct Shared {
    std::atomic<bool> locked{false};
    WaveformState state;  // guarded by locked
  };

  std::string node_id_;
  std::shared_ptr<Shared> shared_;
  std::uint32_t sample_rate_;
};

}  // namespace tavrin::audio::effects::waveform
