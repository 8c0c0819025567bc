#include "audio/effects/lufs_meter.h"

#include "audio/effects/db.h"
#include "audio/effects/effect.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin::audio::effects::lufs_meter {

namespace {

// No histogram mode: integrated loudness and range come from the stored block history.
constexpr int METER_MODES = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA |
                            EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK;
// Noise-floor windows are 300 ms long and count only above this level.
constexpr std::uint64_t WINDOW_MS = 300;
constexpr float NOISE_FLOOR_CEILING_DB = -90.0f;
constexpr float CLIP_LEVEL = 0.999f;

float loudness_reading(int status, double value) noexcept {
  if (status != EBUR128_SUCCESS || !std::isfinite(value)) return DB_FLOOR;
  return std::max(static_cast<float>(value), DB_FLOOR);
}

// The larger of the true and sample peak of one channel since the meter was created.
double channel_peak(ebur128_state* meter, unsigned channel) noexcept {
  double true_peak = 0.0;
  double sample_peak = 0.0;
  if (ebur128_true_peak(meter, channel, &true_peak) != EBUR128_SUCCESS) true_peak = 0.0;
  if (ebur128_sample_peak(meter, channel, &sample_peak) != EBUR128_SUCCESS) sample_peak = 0.0;
  return std::max(true_peak, sample_peak);
}

}  // namespace

LufsHandle::LufsHandle(std::string node_id) : node_id_(std::move(node_id)), cells_(std::make_shared<Cells>()) {}

struct LufsMeterEffect::Meters {
  struct Deleter {
    void operator()(ebur128_state* state) const noexcept { ebur128_destroy(&state); }
  };
  using State = std::unique_ptr<ebur128_state, Deleter>;

  State stereo;
  State mono;
};

LufsMeterEffect::LufsMeterEffect(LufsHandle handle, std::uint32_t sample_rate)
    : meters_(std::make_unique<Meters>(Meters{Meters::State(ebur128_init(2, sample_rate, METER_MODES)),
                                              Meters::State(ebur128_init(1, sample_rate, METER_MODES))})),
      scratch_(STEREO_BLOCK_SAMPLES),
      handle_(std::move(handle)),
      window_length_(static_cast<std::uint64_t>(sample_rate / 1000) * WINDOW_MS),
      integrated_interval_(sample_rate),
      lowest_noise_floor_(std::numeric_limits<float>::infinity()) {}

LufsMeterEffect::~LufsMeterEffect() = default;
LufsMeterEffect::LufsMeterEffect(LufsMeterEffect&&) noexcept = default;
LufsMeterEffect& LufsMeterEffect::operator=(LufsMeterEffect&&) noexcept = default;

bool LufsMeterEffect::has_stereo_meter() const noexcept { return meters_->stereo != nullptr; }
bool LufsMeterEffect::has_mono_meter() const noexcept { return meters_->mono != nullptr; }

void LufsMeterEffect::process(std::span<float> samples, std::uint32_t frames) noexcept {
  if (frames == 0 || samples.empty()) return;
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
  if (window_frames_ >= window_length_) {
    const double w = std::sqrt(window_sum_squares_ / static_cast<double>(window_frames_ * ch));
    if (w > static_cast<double>(LEVEL_FLOOR)) {
      const float d = amplitude_to_db(w);
      if (d > NOISE_FLOOR_CEILING_DB && d < lowest_noise_floor_) {
        lowest_noise_floor_ = d;
        cells.noise_floor.store(d);
      }
    }
    const double s = std::sqrt(window_aa_ * window_bb_);
    const double correlation = s > 1e-12 ? std::clamp(window_ab_ / s, -1.0, 1.0) : 1.0;
    cells.correlation.store(static_cast<float>(correlation));
    window_sum_squares_ = 0.0;
    window_frames_ = 0;
    window_ab_ = window_aa_ = window_bb_ = 0.0;
  }

  cells.dc_offset.store(static_cast<float>(sum_ / static_cast<double>(sample_count_)));

  if (ch == 2) {
    if (!meters_->stereo) return;
    ebur128_add_frames_float(meters_->stereo.get(), block.data(), n);
    measure_loudness(true, static_cast<std::uint32_t>(n));
  } else if (ch == 1) {
    if (!meters_->mono) return;
    ebur128_add_frames_float(meters_->mono.get(), block.data(), n);
    measure_loudness(false, static_cast<std::uint32_t>(n));
  } else {
    if (!meters_->stereo) return;
    const std::size_t m = std::min<std::size_t>(n, BLOCK_FRAMES);
    for (std::size_t f = 0; f < m; ++f) {
      scratch_[2 * f] = block[f * ch];
      scratch_[2 * f + 1] = block[f * ch + 1];
    }
    ebur128_add_frames_float(meters_->stereo.get(), scratch_.data(), m);
    measure_loudness(true, static_cast<std::uint32_t>(n));
  }
}

void LufsMeterEffect::measure_loudness(bool stereo, std::uint32_t frames) noexcept {
  ebur128_state* meter = stereo ? meters_->stereo.get() : meters_->mono.get();
  auto& cells = handle_.cells();
  double value = 0.0;
  int status = ebur128_loudness_momentary(meter, &value);
  cells.momentary.store(loudness_reading(status, value));
  status = ebur128_loudness_shortterm(meter, &value);
  cells.shortterm.store(loudness_reading(status, value));

  const double first = channel_peak(meter, 0);
  const double second = stereo ? channel_peak(meter, 1) : first;
  cells.tp_left.store(amplitude_to_db(first));
  cells.tp_right.store(amplitude_to_db(second));

  frames_since_integrated_ += frames;
  if (frames_since_integrated_ >= integrated_interval_) {
    status = ebur128_loudness_global(meter, &value);
    cells.integrated.store(loudness_reading(status, value));
    double range = 0.0;
    status = ebur128_loudness_range(meter, &range);
    cells.lra.store(status == EBUR128_SUCCESS ? static_cast<float>(range) : 0.0f);
    frames_since_integrated_ = 0;
  }
}

}  // namespace tavrin::audio::effects::lufs_meter
