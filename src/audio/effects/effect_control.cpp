/*
 * Maps the numeric keys of each effect kind to the cell they set and the conversion applied on the
 * way in. A keyed store on an EffectControl visits the control it holds, which searches its kind's
 * table and writes the converted value into the shared cell. Flags and equaliser bands have no
 * table entry and go through their own methods, which first check the kind of control. A refused
 * store returns false and leaves the cells as they were.
 */
#include "audio/effects/effect_control.h"

#include "audio/effects/compressor.h"
#include "audio/effects/db.h"

#include <algorithm>
#include <array>

namespace tavrin::audio::effects {

// Gain and Level return straight from the switch, so lo and hi count for Clamp alone. With the
// default infinite limits Clamp hands the value back as it came.
float Conversion::apply(float value) const noexcept {
  switch (kind) {
    case Kind::Gain:
      return db_to_gain(value);
    case Kind::Level:
      return db_to_level(value);
    case Kind::Clamp:
      break;
  }
  return std::min(std::max(value, lo), hi);
}

namespace {

// Short builders for the tables below. Fields they leave out keep their defaults, so
// at_least(0.1f) has no upper limit and turns 0 into 0.1.
constexpr Conversion gain() { return {Conversion::Kind::Gain}; }
constexpr Conversion level() { return {Conversion::Kind::Level}; }
constexpr Conversion unchanged() { return {}; }
constexpr Conversion at_least(float lo) { return {Conversion::Kind::Clamp, lo}; }
// The lower limit has to be spelled out here because lo comes before hi in the aggregate.
constexpr Conversion at_most(float hi) { return {Conversion::Kind::Clamp, -std::numeric_limits<float>::infinity(), hi}; }
constexpr Conversion range(float lo, float hi) { return {Conversion::Kind::Clamp, lo, hi}; }

// Each table pairs a key with a pointer to member, not with a particular cell, so one constant
// table serves every node of its kind. A new cell can be set by key only once it has an entry
// here.
constexpr std::array<NumberParam<GainCells>, 1> GAIN_PARAMS{{{"gainDb", &GainCells::gain, gain()}}};
constexpr std::array<NumberParam<ChannelBalanceCells>, 2> BALANCE_PARAMS{{
    {"leftGainDb", &ChannelBalanceCells::left, gain()},
    {"rightGainDb", &ChannelBalanceCells::right, gain()},
}};
// The threshold is a level, which never reaches 0 because it is used as a divisor; the drive is a
// plain gain and may become 0.
constexpr std::array<NumberParam<SaturatorCells>, 2> SATURATOR_PARAMS{{
    {"thresholdDb", &SaturatorCells::threshold, level()},
    {"driveDb", &SaturatorCells::drive, gain()},
}};
constexpr std::array<NumberParam<LimiterCells>, 2> LIMITER_PARAMS{{
    {"ceilingDb", &LimiterCells::ceiling, level()},
    {"releaseMs", &LimiterCells::release_ms, at_least(0.1f)},
}};
// Threshold and makeup stay in decibels, unlike the saturator's threshold under the same key. The
// lower limits keep the ratio from dropping under 1 and the times from reaching 0.
constexpr std::array<NumberParam<CompressorCells>, 6> COMPRESSOR_PARAMS{{
    {"thresholdDb", &CompressorCells::threshold_db, unchanged()},
    {"ratio", &CompressorCells::ratio, at_least(1.0f)},
    {"attackMs", &CompressorCells::attack_ms, at_least(0.01f)},
    {"releaseMs", &CompressorCells::release_ms, at_least(0.1f)},
    {"kneeDb", &CompressorCells::knee_db, range(0.0f, compressor::MAX_KNEE_DB)},
    {"makeupDb", &CompressorCells::makeup_db, unchanged()},
}};
// The range is capped at 0 dB, so a setting of 10 is stored as 0. A hold of 0 is allowed, while
// attack and release have to stay above it.
constexpr std::array<NumberParam<NoiseGateCells>, 5> NOISE_GATE_PARAMS{{
    {"thresholdDb", &NoiseGateCells::threshold_db, unchanged()},
    {"rangeDb", &NoiseGateCells::range_db, at_most(0.0f)},
    {"attackMs", &NoiseGateCells::attack_ms, at_least(0.01f)},
    {"holdMs", &NoiseGateCells::hold_ms, at_least(0.0f)},
    {"releaseMs", &NoiseGateCells::release_ms, at_least(0.1f)},
}};
// The feedback limit stays below 1, so each echo is weaker than the one before and the delay line
// dies away. DelayEffect applies the same limits when it reads the cells, because a cell can also
// be written directly.
constexpr std::array<NumberParam<DelayCells>, 3> DELAY_PARAMS{{
    {"timeMs", &DelayCells::time_ms, at_least(1.0f)},
    {"feedback", &DelayCells::feedback, range(0.0f, 0.95f)},
    {"mix", &DelayCells::mix, range(0.0f, 1.0f)},
}};
constexpr std::array<NumberParam<ReverbCells>, 4> REVERB_PARAMS{{
    {"roomSize", &ReverbCells::room_size, range(0.0f, 1.0f)},
    {"damping", &ReverbCells::damping, range(0.0f, 1.0f)},
    {"width", &ReverbCells::width, range(0.0f, 1.0f)},
    {"mix", &ReverbCells::mix, range(0.0f, 1.0f)},
}};
constexpr std::array<NumberParam<NoiseSuppressorCells>, 5> NOISE_SUPPRESSOR_PARAMS{{
    {"attenuationLimitDb", &NoiseSuppressorCells::attenuation_limit_db, at_least(0.0f)},
    {"postFilterBeta", &NoiseSuppressorCells::post_filter_beta, at_least(0.0f)},
    {"minThreshDb", &NoiseSuppressorCells::min_thresh_db, unchanged()},
    {"maxErbThreshDb", &NoiseSuppressorCells::max_erb_thresh_db, unchanged()},
    {"maxDfThreshDb", &NoiseSuppressorCells::max_df_thresh_db, unchanged()},
}};
// The limits match those the declick tests expect for raw cells: a width of 0.1 acts as 0.3 and
// one of 10 as 5.
constexpr std::array<NumberParam<DeclickCells>, 2> DECLICK_PARAMS{{
    {"sensitivity", &DeclickCells::sensitivity, range(0.0f, 1.0f)},
    {"maxWidthMs", &DeclickCells::max_width_ms, range(0.3f, 5.0f)},
}};
constexpr std::array<NumberParam<DeEsserCells>, 3> DE_ESSER_PARAMS{{
    {"frequency", &DeEsserCells::frequency, range(2000.0f, 16000.0f)},
    {"thresholdDb", &DeEsserCells::threshold_db, range(-80.0f, 0.0f)},
    {"ratio", &DeEsserCells::ratio, range(1.0f, 12.0f)},
}};

}  // namespace

// The spans returned here point into constants that live as long as the program, so callers may
// keep them.
std::span<const NumberParam<GainCells>> GainCells::params() noexcept { return GAIN_PARAMS; }
std::span<const NumberParam<ChannelBalanceCells>> ChannelBalanceCells::params() noexcept { return BALANCE_PARAMS; }
std::span<const NumberParam<SaturatorCells>> SaturatorCells::params() noexcept { return SATURATOR_PARAMS; }
std::span<const NumberParam<LimiterCells>> LimiterCells::params() noexcept { return LIMITER_PARAMS; }
std::span<const NumberParam<CompressorCells>> CompressorCells::params() noexcept { return COMPRESSOR_PARAMS; }
std::span<const NumberParam<NoiseGateCells>> NoiseGateCells::params() noexcept { return NOISE_GATE_PARAMS; }
std::span<const NumberParam<DelayCells>> DelayCells::params() noexcept { return DELAY_PARAMS; }
std::span<const NumberParam<ReverbCells>> ReverbCells::params() noexcept { return REVERB_PARAMS; }
std::span<const NumberParam<NoiseSuppressorCells>> NoiseSuppressorCells::params() noexcept {
  return NOISE_SUPPRESSOR_PARAMS;
}
std::span<const NumberParam<DeclickCells>> DeclickCells::params() noexcept { return DECLICK_PARAMS; }
std::span<const NumberParam<DeEsserCells>> DeEsserCells::params() noexcept { return DE_ESSER_PARAMS; }

// Every alternative must offer store_number for this visit to compile. Mute and equaliser controls
// have empty tables and a plugin control refuses outright, so all three give false for any key.
bool EffectControl::store_number(std::string_view key, float value) const noexcept {
  return std::visit([&](const auto& control) { return control.store_number(key, value); }, control_);
}

bool EffectControl::store_flag(std::string_view key, bool value) const noexcept {
  const auto* mute = std::get_if<MuteControl>(&control_);
  if (mute == nullptr || key != "muted") return false;
  // Relaxed order is enough for a lone flag; a reader that sees it learns nothing about writes to
  // other cells.
  mute->cells().muted.store(value, std::memory_order_relaxed);
  return true;
}

// The gain is stored in decibels as given, with no conversion or limit. The check on band comes
// before the array access, so 9 is the last index accepted.
bool EffectControl::store_band(std::size_t band, float gain_db) const noexcept {
  const auto* eq = std::get_if<EqControl>(&control_);
  if (eq == nullptr || band >= EQ_BANDS) return false;
  eq->cells().gains_db[band].store(gain_db);
  return true;
}

}  // namespace tavrin::audio::effects
