/*
 * Measures each audio block and publishes the readings through the atomic cells of a shared
 * handle. Level statistics come first and need no loudness meter; the block then goes to the
 * stereo or mono R 128 meter by its channel count, and measure_loudness copies that meter's
 * results out. Some totals run for the life of the instance, while the noise floor and correlation
 * come from windows that restart.
 */
#include "audio/effects/lufs_meter.h"

#include "audio/effects/db.h"
#include "audio/effects/effect.h"
#include "audio/effects/r128_meter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin::audio::effects::lufs_meter {

namespace {

// Noise-floor windows are 300 ms long and count only above this level.
constexpr std::uint64_t WINDOW_MS = 300;
constexpr float NOISE_FLOOR_CEILING_DB = -90.0f;
constexpr float CLIP_LEVEL = 0.999f;

// NaN and infinities of either sign become DB_FLOOR, so the cells only receive finite loudness
// values.
float loudness_reading(double value) noexcept {
  if (!std::isfinite(value)) return DB_FLOOR;
  return std::max(static_cast<float>(value), DB_FLOOR);
}

}  // namespace

LufsHandle::LufsHandle(std::string node_id) : node_id_(std::move(node_id)), cells_(std::make_shared<Cells>()) {}

struct LufsMeterEffect::Meters {
  std::optional<r128::Meter> stereo;
  std::optional<r128::Meter> mono;
};

// The window length uses whole frames per millisecond: 48000 Hz gives 48 x 300 = 14400 frames,
// 44100 Hz gives 44 x 300 = 13200. The noise floor starts at infinity so that the first window
// that counts is lower.
LufsMeterEffect::LufsMeterEffect(LufsHandle handle, std::uint32_t sample_rate)
    : meters_(std::make_unique<Meters>(Meters{r128::Meter::create(2, sample_rate), r128::Meter::create(1, sample_rate)})),
      scratch_(STEREO_BLOCK_SAMPLES),
      handle_(std::move(handle)),
      window_length_(static_cast<std::uint64_t>(sample_rate / 1000) * WINDOW_MS),
      integrated_interval_(sample_rate),
      lowest_noise_floor_(std::numeric_limits<float>::infinity()) {}

// Defaulted here because destroying or replacing the unique_ptr needs the complete Meters type. A
// moved-from instance has null meters_ and may only be destroyed or assigned to.
LufsMeterEffect::~LufsMeterEffect() = default;
LufsMeterEffect::LufsMeterEffect(LufsMeterEffect&&) noexcept = default;
LufsMeterEffect& LufsMeterEffect::operator=(LufsMeterEffect&&) noexcept = default;

bool LufsMeterEffect::has_stereo_meter() const noexcept { return meters_->stereo.has_value(); }
bool LufsMeterEffect::has_mono_meter() const noexcept { return meters_->mono.has_value(); }

void LufsMeterEffect::process(std::span<float> samples, std::uint32_t frames) noexcept {
  if (frames == 0 || samples.empty()) return;
  // The channel count is inferred: 1024 samples for 512 frames give 2, and 300 samples for 512
  // frames give 0, raised to 1, with n = 300.
  const std::size_t ch = std::max<std::size_t>(samples.size() / frames, 1);
  // A block shorter than one channel of `frames` is measured as far as it goes.
  const std::size_t n = std::min<std::size_t>(frames, samples.size() / ch);
  if (n == 0) return;
  const std::span<const float> block = samples.first(ch * n);
  auto& cells = handle_.cells();

  float block_peak = 0.0f;
  double block_sum = 0.0;
  double block_squares = 0.0;
  for (const float s : block) {
    const float magnitude = std::fabs(s);
    block_peak = std::max(block_peak, magnitude);
    // The count stops at its maximum instead of wrapping to 0.
    if (magnitude >= CLIP_LEVEL && clips_ != std::numeric_limits<std::uint32_t>::max()) ++clips_;
    const auto v = static_cast<double>(s);
    block_sum += v;
    block_squares += v * v;
  }
  if (ch >= 2) {
    for (std::size_t f = 0; f < n; ++f) {
      const auto a = static_cast<double>(block[f * ch]);
      const auto b = static_cast<double>(block[f * ch + 1]);
      window_ab_ += a * b;
      window_aa_ += a * a;
      window_bb_ += b * b;
    }
  }
  sum_ += block_sum;

  largest_abs_ = std::max(largest_abs_, block_peak);
  cells.sample_peak.store(amplitude_to_db(static_cast<double>(largest_abs_)));
  cells.clips.store(clips_, std::memory_order_relaxed);

  sum_squares_ += block_squares;
  sample_count_ += ch * n;
  cells.rms.store(amplitude_to_db(std::sqrt(sum_squares_ / static_cast<double>(sample_count_))));

  window_sum_squares_ += block_squares;
  window_frames_ += n;
  // Windows close only at block ends, so they can run long: with 512-frame blocks, 14400 frames
  // are reached after 29 blocks, at 14848. The mean takes every block of the window to have the
  // current channel count.
  if (window_frames_ >= window_length_) {
    const double w = std::sqrt(window_sum_squares_ / static_cast<double>(window_frames_ * ch));
    if (w > static_cast<double>(LEVEL_FLOOR)) {
      const float d = amplitude_to_db(w);
      if (d > NOISE_FLOOR_CEILING_DB && d < lowest_noise_floor_) {
        lowest_noise_floor_ = d;
        cells.noise_floor.store(d);
      }
    }
    // Opposite channels of 0.5 and -0.5 over n frames give -0.25n / 0.25n = -1. Silence and mono
    // leave the product near 0, where dividing would be meaningless, so they read as 1.
    const double s = std::sqrt(window_aa_ * window_bb_);
    const double correlation = s > 1e-12 ? std::clamp(window_ab_ / s, -1.0, 1.0) : 1.0;
    cells.correlation.store(static_cast<float>(correlation));
    window_sum_squares_ = 0.0;
    window_frames_ = 0;
    window_ab_ = window_aa_ = window_bb_ = 0.0;
  }

  cells.dc_offset.store(static_cast<float>(sum_ / static_cast<double>(sample_count_)));

  if (ch == 2) {
    // The level cells are already stored by now, so an absent meter only leaves the loudness cells
    // as they were.
    if (!meters_->stereo) return;
    meters_->stereo->add_frames(block.data(), n);
    measure_loudness(true, static_cast<std::uint32_t>(n));
  } else if (ch == 1) {
    if (!meters_->mono) return;
    meters_->mono->add_frames(block.data(), n);
    measure_loudness(false, static_cast<std::uint32_t>(n));
  } else {
    if (!meters_->stereo) return;
    // scratch_ got its size in the constructor and cannot grow on this thread, so the copy is
    // capped.
    const std::size_t m = std::min<std::size_t>(n, BLOCK_FRAMES);
    for (std::size_t f = 0; f < m; ++f) {
      scratch_[2 * f] = block[f * ch];
      scratch_[2 * f + 1] = block[f * ch + 1];
    }
    meters_->stereo->add_frames(scratch_.data(), m);
    measure_loudness(true, static_cast<std::uint32_t>(n));
  }
}

// The caller must have checked that the chosen meter exists, since the optional is dereferenced
// unchecked.
void LufsMeterEffect::measure_loudness(bool stereo, std::uint32_t frames) noexcept {
  const r128::Meter& meter = stereo ? *meters_->stereo : *meters_->mono;
  auto& cells = handle_.cells();
  cells.momentary.store(loudness_reading(meter.momentary()));
  cells.shortterm.store(loudness_reading(meter.shortterm()));

  const double first = meter.true_peak(0);
  // Mono shows its single true peak on both sides.
  const double second = stereo ? meter.true_peak(1) : first;
  cells.tp_left.store(amplitude_to_db(first));
  cells.tp_right.store(amplitude_to_db(second));

  frames_since_integrated_ += frames;
  // Integrated loudness and range refresh once at least a second of frames has passed: at 48000 Hz
  // with 512-frame blocks, on the 94th block (48128 frames).
  if (frames_since_integrated_ >= integrated_interval_) {
    cells.integrated.store(loudness_reading(meter.integrated()));
    cells.lra.store(static_cast<float>(meter.range()));
    frames_since_integrated_ = 0;
  }
}

}  // namespace tavrin::audio::effects::lufs_meter
