#pragma once

#include <algorithm>
#include <cmath>

namespace tavrin::audio::effects {

// Smallest linear value a divisor or a level floor may take; also the level that reads as -120 dB.
inline constexpr float LEVEL_FLOOR = 0.000001f;
// Lowest reading any meter reports, in dB.
inline constexpr float DB_FLOOR = -120.0f;

// The loudest setting any dB value reaches: +120 dB, a linear 1e6. Larger settings (an
// infinity included) stop here, so no accepted setting multiplies a signal into overflow.
inline constexpr float MAX_DB = 120.0f;
inline constexpr float MAX_GAIN = 1000000.0f;

// A setting in dB brought into [-inf, MAX_DB]; a NaN counts as 0 dB.
inline float saturate_db(float db) noexcept { return std::isnan(db) ? 0.0f : std::min(db, MAX_DB); }

// A gain in dB as a linear amplitude; -60 dB and below silence, +120 dB and above MAX_GAIN.
inline float db_to_gain(float db) noexcept {
  db = saturate_db(db);
  if (db <= -60.0f) return 0.0f;
  return db >= MAX_DB ? MAX_GAIN : std::pow(10.0f, db / 20.0f);
}

// A level in dB as a linear amplitude that stays usable as a divisor: never below LEVEL_FLOOR,
// never above MAX_GAIN.
inline float db_to_level(float db) noexcept {
  db = saturate_db(db);
  if (db <= -60.0f) return LEVEL_FLOOR;
  return db >= MAX_DB ? MAX_GAIN : std::max(std::pow(10.0f, db / 20.0f), LEVEL_FLOOR);
}

// A linear factor given as is (an input volume) kept finite: NaN silences, magnitudes stop at
// MAX_GAIN.
inline float clamp_linear_gain(float gain) noexcept {
  return std::isnan(gain) ? 0.0f : std::clamp(gain, -MAX_GAIN, MAX_GAIN);
}

// A linear reading in dB, floored at -120 (values not above LEVEL_FLOOR read as -120).
inline float amplitude_to_db(double linear) noexcept {
  if (!(linear > static_cast<double>(LEVEL_FLOOR))) return DB_FLOOR;
  return std::max(static_cast<float>(20.0 * std::log10(linear)), DB_FLOOR);
}

}  // namespace tavrin::audio::effects
