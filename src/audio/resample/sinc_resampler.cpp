#include "audio/resample/sinc_resampler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <mutex>
#include <numbers>

namespace tavrin::audio::resample {

namespace {

constexpr std::size_t HALF = SINC_LEN / 2;
// Rows for fractional positions -1/O … (O+1)/O: the cubic reads one row either side.
constexpr std::size_t TABLE_ROWS = SINC_OVERSAMPLING + 3;

// Blackman-Harris (4 terms) on t in [0, 1], squared.
double window(double t) {
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double x = 2.0 * std::numbers::pi * t;
  const double w = a0 - a1 * std::cos(x) + a2 * std::cos(2.0 * x) - a3 * std::cos(3.0 * x);
  return w * w;
}

// The continuous kernel at distance tau (input frames) from the output position.
double kernel(double tau, double cutoff) {
  if (std::abs(tau) >= static_cast<double>(HALF)) return 0.0;
  const double x = std::numbers::pi * cutoff * tau;
  const double sinc = x == 0.0 ? 1.0 : std::sin(x) / x;
  return cutoff * sinc * window((tau + static_cast<double>(HALF)) / static_cast<double>(SINC_LEN));
}

// Eight-lane vectors in the hot loop; every helper taking them is inlined, so the ABI note GCC
// gives for passing them without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
using V8 = float __attribute__((vector_size(32)));
static_assert(SINC_LEN % 32 == 0);

[[gnu::always_inline]] inline V8 load8(const float* p) {
  V8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store8(float* p, V8 v) { std::memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] inline float dot(const float* h, const float* x) {
  V8 a = {}, b = {}, c = {}, d = {};
  for (std::size_t k = 0; k < SINC_LEN; k += 32) {
    a += load8(h + k) * load8(x + k);
    b += load8(h + k + 8) * load8(x + k + 8);
    c += load8(h + k + 16) * load8(x + k + 16);
    d += load8(h + k + 24) * load8(x + k + 24);
  }
  const V8 s = (a + b) + (c + d);
  return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

// Where a fractional position falls in the table: the row below it and the Lagrange cubic's
// weights through the rows at -1, 0, 1, 2 around it. Both paths use this one rule, so a frame
// gets the same taps whichever path renders it.
struct RowWeights {
  std::size_t row;
  float w[4];
};
[[gnu::always_inline]] inline RowWeights row_weights(double frac) {
  const double u = frac * static_cast<double>(SINC_OVERSAMPLING);
  const auto row = std::min(static_cast<std::size_t>(u), SINC_OVERSAMPLING - 1);
  const double mu = u - static_cast<double>(row);
  return {row,
          {static_cast<float>(-mu * (mu - 1.0) * (mu - 2.0) / 6.0),
           static_cast<float>((mu + 1.0) * (mu - 1.0) * (mu - 2.0) / 2.0),
           static_cast<float>(-(mu + 1.0) * mu * (mu - 2.0) / 2.0),
           static_cast<float>((mu + 1.0) * mu * (mu - 1.0) / 6.0)}};
}

[[gnu::always_inline]] inline void interpolate_taps(const float* table, const RowWeights& rw, float* taps) {
  const float* r0 = table + rw.row * SINC_LEN;
  const float* r1 = r0 + SINC_LEN;
  const float* r2 = r1 + SINC_LEN;
  const float* r3 = r2 + SINC_LEN;
  for (std::size_t k = 0; k < SINC_LEN; k += 8)
    store8(taps + k, rw.w[0] * load8(r0 + k) + rw.w[1] * load8(r1 + k) + rw.w[2] * load8(r2 + k) +
                         rw.w[3] * load8(r3 + k));
}

// Two channels against one set of taps, each summed exactly as dot() sums it.
[[gnu::always_inline]] inline void dot2(const float* h, const float* x, const float* y, float& out_x, float& out_y) {
  V8 a = {}, b = {}, c = {}, d = {};
  V8 e = {}, f = {}, g = {}, k = {};
  for (std::size_t i = 0; i < SINC_LEN; i += 32) {
    const V8 h0 = load8(h + i), h1 = load8(h + i + 8), h2 = load8(h + i + 16), h3 = load8(h + i + 24);
    a += h0 * load8(x + i);
    b += h1 * load8(x + i + 8);
    c += h2 * load8(x + i + 16);
    d += h3 * load8(x + i + 24);
    e += h0 * load8(y + i);
    f += h1 * load8(y + i + 8);
    g += h2 * load8(y + i + 16);
    k += h3 * load8(y + i + 24);
  }
  const V8 s = (a + b) + (c + d);
  const V8 t = (e + f) + (g + k);
  out_x = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
  out_y = ((t[0] + t[4]) + (t[1] + t[5])) + ((t[2] + t[6]) + (t[3] + t[7]));
}

[[gnu::always_inline]] inline void render_frame(const float* taps, const float* const* input, float* const* output,
                                                std::size_t channels, std::size_t start, std::size_t at) {
  std::size_t ch = 0;
  for (; ch + 2 <= channels; ch += 2)
    dot2(taps, input[ch] + start, input[ch + 1] + start, output[ch][at], output[ch + 1][at]);
  if (ch < channels) output[ch][at] = dot(taps, input[ch] + start);
}

struct RenderJob {
  const float* table;
  const float* const* input;  // per channel, work buffer start
  float* const* output;
  std::size_t channels;
  std::size_t count;
  double position;
  double step;
  float* taps;
};

struct ExactJob {
  const float* phases;  // phase_count rows of SINC_LEN taps
  const float* const* input;
  float* const* output;
  std::size_t channels;
  std::size_t count;
  std::size_t index;
  std::size_t phase;
  std::size_t phase_count;
  std::size_t phase_step;
};

// The hot loops, built for the baseline and for x86-64-v3 (AVX2, FMA); the loader picks one.
// Not under ThreadSanitizer: the loader runs the selector before the sanitizer's runtime is up.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define TAVRIN_RESAMPLE_CLONES [[gnu::target_clones("arch=x86-64-v3", "default")]]
#else
#define TAVRIN_RESAMPLE_CLONES
#endif

TAVRIN_RESAMPLE_CLONES
void render(const RenderJob& job) {
  for (std::size_t j = 0; j < job.count; ++j) {
    const double p = job.position + static_cast<double>(j) * job.step;
    const auto idx = static_cast<std::size_t>(p);
    interpolate_taps(job.table, row_weights(p - static_cast<double>(idx)), job.taps);
    render_frame(job.taps, job.input, job.output, job.channels, idx - (HALF - 1), j);
  }
}

TAVRIN_RESAMPLE_CLONES
void render_exact(const ExactJob& job) {
  std::size_t index = job.index, phase = job.phase;
  for (std::size_t j = 0; j < job.count; ++j) {
    render_frame(job.phases + phase * SINC_LEN, job.input, job.output, job.channels, index - (HALF - 1), j);
    phase += job.phase_step;
    index += phase / job.phase_count;
    phase %= job.phase_count;
  }
}

// The per-phase rows, built by the same clone that renders, so that contraction into fused
// multiply-adds (x86-64-v3) shapes the table exactly as it shapes interpolated taps.
TAVRIN_RESAMPLE_CLONES
void build_phase_rows(const float* table, std::size_t phases, float* rows) {
  for (std::size_t k = 0; k < phases; ++k)
    interpolate_taps(table, row_weights(static_cast<double>(k) / static_cast<double>(phases)), rows + k * SINC_LEN);
}

}  // namespace

std::string describe(const ProcessFault& fault) {
  switch (fault.kind) {
    case ProcessFault::Kind::ChannelCount:
      return fmt::format("{} input and {} output channels given, {} expected", fault.given, fault.given_output,
                         fault.limit);
    case ProcessFault::Kind::TooManyFrames:
      return fmt::format("{} input frames given, at most {} fit", fault.given, fault.limit);
    case ProcessFault::Kind::ChunkTooLong:
      return fmt::format("{} frames given, the chunk is {}", fault.given, fault.limit);
    case ProcessFault::Kind::MoreThanNeeded:
      return fmt::format("{} frames given, {} needed", fault.given, fault.limit);
    case ProcessFault::Kind::OutputShort:
      return fmt::format("produced {} frames instead of {}", fault.given, fault.limit);
  }
  return "unknown resampler fault";
}

struct SincResampler::Table {
  std::vector<float> taps;  // TABLE_ROWS rows of SINC_LEN taps

  explicit Table(double cutoff) : taps(TABLE_ROWS * SINC_LEN) {
    std::vector<double> row(SINC_LEN);
    for (std::size_t r = 0; r < TABLE_ROWS; ++r) {
      const double frac = (static_cast<double>(r) - 1.0) / static_cast<double>(SINC_OVERSAMPLING);
      double sum = 0.0;
      for (std::size_t k = 0; k < SINC_LEN; ++k) {
        row[k] = kernel(frac + static_cast<double>(HALF - 1) - static_cast<double>(k), cutoff);
        sum += row[k];
      }
      // Unity gain at DC for every fractional position.
      for (std::size_t k = 0; k < SINC_LEN; ++k) taps[r * SINC_LEN + k] = static_cast<float>(row[k] / sum);
    }
  }

  // Tables depend only on the cutoff; converters with the same one share it.
  static std::shared_ptr<const Table> shared(double cutoff) {
    static std::mutex mutex;
    static std::map<double, std::weak_ptr<const Table>> tables;
    std::lock_guard lock(mutex);
    auto& slot = tables[cutoff];
    auto table = slot.lock();
    if (!table) {
      table = std::make_shared<const Table>(cutoff);
      slot = table;
    }
    return table;
  }
};

struct SincResampler::PhaseTable {
  std::vector<float> taps;  // one row of SINC_LEN taps per phase k, for the position k / phases

  PhaseTable(const Table& table, std::size_t phases) : taps(phases * SINC_LEN) {
    build_phase_rows(table.taps.data(), phases, taps.data());
  }

  static std::shared_ptr<const PhaseTable> shared(double cutoff, const Table& table, std::size_t phases) {
    static std::mutex mutex;
    static std::map<std::pair<double, std::size_t>, std::weak_ptr<const PhaseTable>> tables;
    std::lock_guard lock(mutex);
    auto& slot = tables[{cutoff, phases}];
    auto made = slot.lock();
    if (!made) {
      made = std::make_shared<const PhaseTable>(table, phases);
      slot = made;
    }
    return made;
  }
};

std::expected<SincResampler, std::string> SincResampler::create(double ratio, std::size_t channels,
                                                                std::size_t max_input_frames) {
  if (!(ratio > 0.0) || !std::isfinite(ratio))
    return std::unexpected(fmt::format("resampling ratio must be positive and finite, got {}", ratio));
  if (channels == 0) return std::unexpected(std::string("at least one channel is needed"));
  if (max_input_frames == 0) return std::unexpected(std::string("a chunk must hold at least one frame"));
  SincResampler r;
  r.table_ = Table::shared(SINC_CUTOFF * std::min(1.0, ratio));
  r.work_.assign(channels, std::vector<float>(SINC_LEN + max_input_frames, 0.0f));
  r.taps_.assign(SINC_LEN, 0.0f);
  r.max_input_ = max_input_frames;
  r.nominal_ratio_ = ratio;
  r.step_ = 1.0 / ratio;
  r.position_ = static_cast<double>(HALF);
  return r;
}

std::expected<SincResampler, std::string> SincResampler::create_for_rates(std::uint32_t input_rate,
                                                                          std::uint32_t output_rate,
                                                                          std::size_t channels,
                                                                          std::size_t max_input_frames) {
  if (input_rate == 0 || output_rate == 0)
    return std::unexpected(fmt::format("rates must not be 0, got {} Hz to {} Hz", input_rate, output_rate));
  auto r = create(static_cast<double>(output_rate) / static_cast<double>(input_rate), channels, max_input_frames);
  if (!r) return r;
  const std::uint32_t g = std::gcd(input_rate, output_rate);
  const std::size_t phases = output_rate / g;
  if (phases <= MAX_EXACT_PHASES) {
    r->phases_ = PhaseTable::shared(SINC_CUTOFF * std::min(1.0, r->nominal_ratio_), *r->table_, phases);
    r->phase_count_ = phases;
    r->phase_step_ = input_rate / g;
    r->index_ = HALF;
    r->phase_ = 0;
  }
  return r;
}

void SincResampler::leave_exact() noexcept {
  if (!phases_) return;
  position_ = static_cast<double>(index_) + static_cast<double>(phase_) / static_cast<double>(phase_count_);
  phases_.reset();
}

std::expected<void, std::string> SincResampler::set_ratio_relative(double relative) {
  if (!(relative >= 1.0 / MAX_RELATIVE_RATIO - 1e-12 && relative <= MAX_RELATIVE_RATIO + 1e-12))
    return std::unexpected(fmt::format("relative ratio {} is outside [1/{}, {}]", relative, MAX_RELATIVE_RATIO,
                                       MAX_RELATIVE_RATIO));
  if (relative != 1.0) leave_exact();
  relative_ = relative;
  step_ = 1.0 / (nominal_ratio_ * relative);
  return {};
}

std::size_t SincResampler::input_frames_needed(std::size_t output_frames) const noexcept {
  if (output_frames == 0) return 0;
  // The last frame's taps reach HALF frames past its position; the work buffer already holds
  // SINC_LEN frames.
  const std::size_t last =
      phases_ ? index_ + (phase_ + (output_frames - 1) * phase_step_) / phase_count_
              : static_cast<std::size_t>(position_ + static_cast<double>(output_frames - 1) * step_);
  const std::size_t reach = last + HALF + 1;
  return reach > SINC_LEN ? reach - SINC_LEN : 0;
}

std::size_t SincResampler::interpolated_count(std::size_t end, std::size_t max_output) const noexcept {
  if (static_cast<std::size_t>(position_) + HALF >= end) return 0;
  const double span = static_cast<double>(end - HALF - 1) - position_;  // last position allowed, relative
  std::size_t count = std::min(max_output, static_cast<std::size_t>(std::max(0.0, std::floor(span / step_))) + 1);
  // floor() in doubles can be off by one at an exact boundary: settle it with the same
  // expression the renderer uses.
  while (count > 0 && static_cast<std::size_t>(position_ + static_cast<double>(count - 1) * step_) + HALF >= end)
    --count;
  while (count < max_output && static_cast<std::size_t>(position_ + static_cast<double>(count) * step_) + HALF < end)
    ++count;
  return count;
}

std::size_t SincResampler::exact_count(std::size_t end, std::size_t max_output) const noexcept {
  // Frame j sits at index_ + ⌊(phase_ + j × step) / phases⌋, which must stay at most
  // end - HALF - 1: j < ((end - HALF - index_) × phases - phase_) / step.
  if (index_ + HALF >= end) return 0;
  const std::size_t room = (end - HALF - index_) * phase_count_ - phase_;
  return std::min(max_output, (room + phase_step_ - 1) / phase_step_);
}

std::expected<std::size_t, ProcessFault> SincResampler::process(std::span<const float* const> input,
                                                                std::size_t frames, std::span<float* const> output,
                                                                std::size_t max_output) noexcept {
  if (input.size() != work_.size() || output.size() != work_.size()) {
    return failed({ProcessFault::Kind::ChannelCount, input.size(), work_.size(), output.size()});
  }
  if (frames > max_input_) return failed({ProcessFault::Kind::TooManyFrames, frames, max_input_});

  for (std::size_t ch = 0; ch < work_.size(); ++ch)
    std::copy_n(input[ch], frames, work_[ch].begin() + SINC_LEN);

  // Frames whose taps lie within the history and the new input.
  const std::size_t end = SINC_LEN + frames;
  const std::size_t count = phases_ ? exact_count(end, max_output) : interpolated_count(end, max_output);

  const float* inputs[64];
  const std::size_t channels = work_.size();
  for (std::size_t done = 0; done < channels; done += 64) {
    const std::size_t group = std::min<std::size_t>(64, channels - done);
    for (std::size_t ch = 0; ch < group; ++ch) inputs[ch] = work_[done + ch].data();
    if (phases_)
      render_exact({phases_->taps.data(), inputs, output.data() + done, group, count, index_, phase_, phase_count_,
                    phase_step_});
    else
      render({table_->taps.data(), inputs, output.data() + done, group, count, position_, step_, taps_.data()});
  }

  // Keep the last SINC_LEN frames as history for the next call.
  for (auto& w : work_) std::copy(w.begin() + static_cast<std::ptrdiff_t>(frames), w.begin() + static_cast<std::ptrdiff_t>(end), w.begin());
  if (phases_) {
    const std::size_t moved = phase_ + count * phase_step_;
    index_ = index_ + moved / phase_count_ - frames;
    phase_ = moved % phase_count_;
  } else {
    position_ += static_cast<double>(count) * step_ - static_cast<double>(frames);
  }
  return count;
}

}  // namespace tavrin::audio::resample
