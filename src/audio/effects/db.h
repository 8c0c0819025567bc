#pragma once

#include <algorithm>
#include <cmath>

namespace tavrin::audio::effects {

// Smallest linear value a divisor or a level floor may take; also the level that reads as -120 dB.
inline constexpr float LEVEL_FLOOR = 0.000001f;
// Lowest reading any meter reports, in dB.
inline constexpr float DB_FLOOR = -120.0f;

// A gain in dB as a linear amplitude; -60 dB and below silence.
inline float db_to_gain(float db) noexcept { return db <= -60.0f ? 0.0f : std::pow(10.0f, db / 20.0f); }

// A level in dB as a linear amplitude that stays usable as a divisor: never below LEVEL_FLOOR.
inline float db_to_level(float db) noexcept {
  return db <= -60.0f ? LEVEL_FLOOR : std::max(std::pow(10.0f, db / 20.0f), LEVEL_FLOOR);
}

// A linear reading in dB, floored at -120 (values not above LEVEL_FLOOR read as -120).
inline float amplitude_to_db(double linear) noexcept {
  if (!(linear > static_cast<double>(LEVEL_FLOOR))) return DB_FLOOR;
  return std::max(static_cast<float>(20.0 * std::log10(linear)), DB_FLOOR);
}

}  // namespace tavrin::audio::effects
