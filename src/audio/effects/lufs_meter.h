#pragma once

#include "audio/streams/atomic_f32.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tavrin::audio::effects::lufs_meter {

// The readings of one "lufsMeter" node: written by its instances on the output workers, read
// by the meter thread. Copies share the cells.
class LufsHandle {
 public:
  struct Cells {
    streams::AtomicF32 momentary{-120.0f};    // LUFS
    streams::AtomicF32 shortterm{-120.0f};    // LUFS
    streams::AtomicF32 integrated{-120.0f};   // LUFS
    streams::AtomicF32 tp_left{-120.0f};      // dBTP, channel 1
    streams::AtomicF32 tp_right{-120.0f};     // dBTP, channel 2
    streams::AtomicF32 lra{-120.0f};          // LU
    streams::AtomicF32 rms{-120.0f};          // dBFS since start
    streams::AtomicF32 noise_floor{-120.0f};  // dBFS, quietest 300 ms window above -90 dBFS
    streams::AtomicF32 sample_peak{-120.0f};  // dBFS since start
    streams::AtomicF32 dc_offset{0.0f};       // linear mean since start
    streams::AtomicF32 correlation{1.0f};     // channels 1 and 2, -1 .. 1
    std::atomic<std::uint32_t> clips{0};    // samples at or above 0.999 in magnitude
  };

  explicit LufsHandle(std::string node_id);

  const std::string& node_id() const noexcept { return node_id_; }
  Cells& cells() const noexcept { return *cells_; }

 private:
  std::string node_id_;
  std::shared_ptr<Cells> cells_;
};

// The loudness meter of one instance: EBU R 128 loudness plus the meter's own level statistics. Built new with every instantiation; the handle keeps the previous
// readings until this instance overwrites them.
class LufsMeterEffect {
 public:
  // A meter that cannot be created is absent; the level statistics still run without it.
  LufsMeterEffect(LufsHandle handle, std::uint32_t sample_rate);
  ~LufsMeterEffect();
  LufsMeterEffect(LufsMeterEffect&&) noexcept;
  LufsMeterEffect& operator=(LufsMeterEffect&&) noexcept;
  LufsMeterEffect(const LufsMeterEffect&) = delete;
  LufsMeterEffect& operator=(const LufsMeterEffect&) = delete;

  // RT (output worker): no allocation, locks, logging or blocking calls.
  // `samples` holds ch x `frames` interleaved samples of any channel count ch.
  void process(std::span<float> samples, std::uint32_t frames) noexcept;

  const LufsHandle& handle() const noexcept { return handle_; }
  bool has_stereo_meter() const noexcept;
  bool has_mono_meter() const noexcept;

 private:
  // The stereo and mono loudness meters (each absent when it could not be created).
  struct Meters;

  void measure_loudness(bool stereo, std::uint32_t frames) noexcept;

  std::unique_ptr<Meters> meters_;
  std::vector<float> scratch_;
  LufsHandle handle_;
  std::uint64_t frames_since_integrated_ = 0;
  double sum_squares_ = 0.0;
  std::uint64_t sample_count_ = 0;
  double window_sum_squares_ = 0.0;
  std::uint64_t window_frames_ = 0;
  std::uint64_t window_length_;
  double sum_ = 0.0;
  double window_ab_ = 0.0;
  double window_aa_ = 0.0;
  double window_bb_ = 0.0;
  std::uint32_t integrated_interval_;
  float lowest_noise_floor_;
  float largest_abs_ = 0.0f;
  std::uint32_t clips_ = 0;
};

}  // namespace tavrin::audio::effects::lufs_meter
