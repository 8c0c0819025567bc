#include "audio/resample/sinc_resampler.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <numeric>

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

// Making a table takes milliseconds of the control thread, and a graph compiled anew builds its
// converters after the old graph's may have gone: the last few tables of each kind made stay
// alive past their converters. Called under the kind's lock.
template <typename T>
void keep_recent(const std::shared_ptr<const T>& table) {
  static std::array<std::shared_ptr<const T>, 8> kept;
  static std::size_t next = 0;
  kept[next] = table;
  next = (next + 1) % kept.size();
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
      keep_recent(table);
    }
    return table;
  }
};

struct SincResampler::PhaseTable {
  // The cycle of output frames after which positions repeat (a multiple of the phase count
  // long enough for whole groups), and per slot of it: the row of taps, the row's shift within
  // its group's window, how far the next frame moves, whether a group begins there.
  std::size_t cycle = 0;
  std::size_t row_len = SINC_LEN;
  std::vector<float> storage;
  float* rows = nullptr;  // in storage, on a cache line: no row's vector load straddles two
  std::vector<std::uint32_t> shift;
  std::vector<std::uint32_t> advance;
  std::vector<std::uint8_t> group;

  // Frames at positions k × step / phases, the kernel evaluated at each one's exact fraction.
  PhaseTable(double cutoff, std::size_t phases, std::size_t step) {
    constexpr std::size_t G = kernels::GROUP;
    // Grouped frames share the window of the first: the rows of the others are shifted by
    // their offset, at most ⌈(G - 1) × step / phases⌉. Past a few dozen frames of shift (strong
    // downsampling) grouping costs more than it saves.
    const std::size_t widest = ((G - 1) * step + phases - 1) / phases;
    const bool grouped = widest <= 24;
    row_len = grouped ? (SINC_LEN + widest + 7) / 8 * 8 : SINC_LEN;
    cycle = phases;
    if (grouped && phases < 4 * G)
      while (cycle % G != 0 || cycle < 4 * G) cycle += phases;
    storage.assign(cycle * row_len + 16, 0.0f);
    const auto misaligned = reinterpret_cast<std::uintptr_t>(storage.data()) % 64;
    rows = storage.data() + (misaligned == 0 ? 0 : (64 - misaligned) / sizeof(float));
    shift.assign(cycle, 0);
    advance.assign(cycle, 0);
    group.assign(cycle, 0);
    const auto whole = [&](std::size_t slot) { return slot * step / phases; };
    std::vector<double> h(SINC_LEN);
    for (std::size_t slot = 0; slot < cycle; ++slot) {
      const std::size_t first = slot - slot % G;
      const bool in_group = grouped && first + G <= cycle;
      if (in_group && slot == first) group[slot] = 1;
      shift[slot] = in_group ? static_cast<std::uint32_t>(whole(slot) - whole(first)) : 0;
      advance[slot] = static_cast<std::uint32_t>(whole(slot + 1) - whole(slot));
      const double frac = static_cast<double>(slot * step % phases) / static_cast<double>(phases);
      double sum = 0.0;
      for (std::size_t k = 0; k < SINC_LEN; ++k) {
        h[k] = kernel(frac + static_cast<double>(HALF - 1) - static_cast<double>(k), cutoff);
        sum += h[k];
      }
      // Unity gain at DC for every phase.
      float* row = rows + slot * row_len + shift[slot];
      for (std::size_t k = 0; k < SINC_LEN; ++k) row[k] = static_cast<float>(h[k] / sum);
    }
  }

  static std::shared_ptr<const PhaseTable> shared(double cutoff, std::size_t phases, std::size_t step) {
    static std::mutex mutex;
    static std::map<std::pair<std::size_t, std::size_t>, std::weak_ptr<const PhaseTable>> tables;
    std::lock_guard lock(mutex);
    auto& slot = tables[{phases, step}];
    auto made = slot.lock();
    if (!made) {
      made = std::make_shared<const PhaseTable>(cutoff, phases, step);
      slot = made;
      keep_recent(made);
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
  r.isa_ = kernels::best();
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
    const std::size_t step = input_rate / g;
    r->phases_ = PhaseTable::shared(SINC_CUTOFF * std::min(1.0, r->nominal_ratio_), phases, step);
    r->phase_count_ = phases;
    r->phase_step_ = step;
    // Shifted rows reach up to pad_ frames before the history's oldest frame in use and after
    // the newest input: both margins are kept, the history's older part with real samples.
    r->pad_ = r->phases_->row_len - SINC_LEN;
    r->history_ = SINC_LEN + r->pad_;
    r->work_.assign(channels, std::vector<float>(r->history_ + max_input_frames + r->pad_, 0.0f));
    r->index_ = HALF + r->pad_;
    r->position_ = static_cast<double>(r->index_);
    r->phase_ = 0;
    r->slot_ = 0;
  }
  return r;
}

bool SincResampler::use_isa(kernels::Isa isa) noexcept {
  if (!kernels::supported(isa)) return false;
  isa_ = isa;
  return true;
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
  // history_ frames.
  const std::size_t last =
      phases_ ? index_ + (phase_ + (output_frames - 1) * phase_step_) / phase_count_
              : static_cast<std::size_t>(position_ + static_cast<double>(output_frames - 1) * step_);
  const std::size_t reach = last + HALF + 1;
  return reach > history_ ? reach - history_ : 0;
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

  // Frames whose taps lie within the history and the new input.
  const std::size_t end = history_ + frames;
  for (std::size_t ch = 0; ch < work_.size(); ++ch) {
    float* w = work_[ch].data();
    std::copy_n(input[ch], frames, w + history_);
    // Met only by zero taps, but stale samples there could be infinite.
    std::fill_n(w + end, pad_, 0.0f);
  }
  const std::size_t count = phases_ ? exact_count(end, max_output) : interpolated_count(end, max_output);

  const float* inputs[64];
  const std::size_t channels = work_.size();
  for (std::size_t done = 0; done < channels; done += 64) {
    const std::size_t group = std::min<std::size_t>(64, channels - done);
    for (std::size_t ch = 0; ch < group; ++ch) inputs[ch] = work_[done + ch].data();
    if (phases_) {
      const PhaseTable& t = *phases_;
      kernels::render_exact(isa_, {t.rows, t.row_len, t.shift.data(), t.advance.data(), t.group.data(), t.cycle, inputs,
                                   output.data() + done, group, count, index_, slot_});
    } else {
      kernels::render_interpolated(isa_, {table_->taps.data(), SINC_OVERSAMPLING, inputs, output.data() + done, group,
                                          count, position_, step_, taps_.data()});
    }
  }

  // Keep the last history_ frames for the next call.
  for (auto& w : work_) std::copy(w.begin() + static_cast<std::ptrdiff_t>(frames), w.begin() + static_cast<std::ptrdiff_t>(end), w.begin());
  if (phases_) {
    const std::size_t moved = phase_ + count * phase_step_;
    index_ = index_ + moved / phase_count_ - frames;
    phase_ = moved % phase_count_;
    slot_ = (slot_ + count) % phases_->cycle;
  } else {
    position_ += static_cast<double>(count) * step_ - static_cast<double>(frames);
  }
  return count;
}

}  // namespace tavrin::audio::resample
