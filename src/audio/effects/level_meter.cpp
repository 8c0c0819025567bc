#include "audio/effects/level_meter.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace tavrin::audio::effects::level_meter {

namespace {
// Each read of a held peak keeps this share of it (about -1.41 dB per reading).
constexpr float PEAK_DECAY = 0.85f;
}  // namespace

MeterHandle::MeterHandle(std::string node_id) : node_id_(std::move(node_id)), cells_(std::make_shared<Cells>()) {}

LevelReading MeterHandle::snapshot_and_decay() const {
  const std::size_t n = std::min<std::size_t>(cells_->channels.load(std::memory_order_relaxed), MAX_CHANNELS);
  LevelReading reading;
  reading.peaks.reserve(n);
  reading.rms.reserve(n);
  for (std::size_t c = 0; c < n; ++c) {
    const float peak = cells_->peaks[c].load();
    reading.peaks.push_back(peak);
    cells_->peaks[c].store(peak * PEAK_DECAY);
    reading.rms.push_back(cells_->rms[c].load());
  }
  return reading;
}

namespace {

// Per-channel peak and sum of squares over `frames` frames of `stride` interleaved channels, of
// which the first `ch` are metered. A compile-time stride lets the common widths vectorise.
template <typename Stride>
void accumulate(const float* s, std::size_t frames, Stride stride, std::size_t ch, std::array<float, MAX_CHANNELS>& peak,
                std::array<double, MAX_CHANNELS>& sum) noexcept {
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = s + f * stride;
    for (std::size_t c = 0; c < ch; ++c) {
      const float v = frame[c];
      peak[c] = std::max(peak[c], std::fabs(v));
      sum[c] += static_cast<double>(v) * static_cast<double>(v);
    }
  }
}

}  // namespace

void update_meter(const MeterHandle& handle, std::span<const float> samples, std::size_t channels) noexcept {
  update_meter(handle, samples, channels, 1.0f);
}

void update_meter(const MeterHandle& handle, std::span<const float> samples, std::size_t channels,
                  float scale) noexcept {
  if (channels == 0) return;
  scale = std::fabs(scale);
  // Frames follow the block's true interleave; channels past the handle's width are skipped.
  const std::size_t frames = samples.size() / channels;
  if (frames == 0) return;
  const std::size_t ch = std::min(channels, MAX_CHANNELS);
  std::array<float, MAX_CHANNELS> peak{};
  std::array<double, MAX_CHANNELS> sum{};
  if (channels == 2) {
    accumulate(samples.data(), frames, std::integral_constant<std::size_t, 2>{}, 2, peak, sum);
  } else if (channels == 1) {
    accumulate(samples.data(), frames, std::integral_constant<std::size_t, 1>{}, 1, peak, sum);
  } else {
    accumulate(samples.data(), frames, channels, ch, peak, sum);
  }
  auto& cells = handle.cells();
  cells.channels.store(static_cast<std::uint32_t>(ch), std::memory_order_relaxed);
  for (std::size_t c = 0; c < ch; ++c) {
    const float scaled = peak[c] * scale;
    const float held = cells.peaks[c].load();
    if (std::isnan(held) || scaled > held) cells.peaks[c].store(scaled);
    cells.rms[c].store(static_cast<float>(std::sqrt(sum[c] / static_cast<double>(frames))) * scale);
  }
}

}  // namespace tavrin::audio::effects::level_meter
