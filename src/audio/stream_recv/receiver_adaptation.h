#pragma once

// The arithmetic of a network receiver's buffering: how its target depth is raised after
// underruns and lowered after long healthy stretches, and the playback-rate factor that pulls
// its depth toward the target against the drift between the sender's clock and ours. Pure
// functions, counts in feed samples.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "audio/stream_recv/buffer_policy.h"

namespace tavrin::audio::stream_recv {

inline constexpr double DEPTH_SMOOTHING = 0.007;
inline constexpr double DRIFT_GAIN = 0.000001;
inline constexpr double MIN_RATE_FACTOR = 0.998;
inline constexpr double MAX_RATE_FACTOR = 1.002;
inline constexpr std::uint32_t UNDERRUN_BLOCK_SAMPLES = 1024;

// After `events` underruns: the target grows by events × 1024 + the step, by at most
// max_step_up, and stays at most max_target.
constexpr std::uint32_t raised_target(std::uint32_t target, std::uint32_t events, const BufferPolicy& p) noexcept {
  const std::uint64_t step = std::min<std::uint64_t>(std::uint64_t{events} * UNDERRUN_BLOCK_SAMPLES + p.underrun_step,
                                                     p.max_step_up);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(target + step, p.max_target));
}

// After a healthy window whose smallest depth was `min_seen` with a resampler need of `need`:
// a target that left more than need + safety margin unused falls by that excess, by at most
// max_step_down, and never below min_target.
constexpr std::uint32_t lowered_target(std::uint32_t target, std::uint64_t min_seen, std::uint64_t need,
                                       const BufferPolicy& p) noexcept {
  const std::uint64_t floor_depth = need + p.safety_margin;
  if (min_seen <= floor_depth) return target;
  const std::uint64_t step = std::min<std::uint64_t>(min_seen - floor_depth, p.max_step_down);
  const std::uint32_t lowered = step >= target ? 0 : static_cast<std::uint32_t>(target - step);
  return std::max(lowered, p.min_target);
}

// The smoothed depth after seeing `depth`; negative `smoothed` means none yet, and a jump of
// more than max_step_up restarts from the depth.
inline double smoothed_depth(double smoothed, double depth, const BufferPolicy& p) noexcept {
  if (smoothed < 0.0 || std::abs(smoothed - depth) > static_cast<double>(p.max_step_up)) return depth;
  return smoothed + (depth - smoothed) * DEPTH_SMOOTHING;
}

// The playback-rate factor for a smoothed depth against the target: 1 inside the dead zone,
// else slower when too deep and faster when too shallow, within [0.998, 1.002].
inline double drift_factor(double smoothed, double target, const BufferPolicy& p) noexcept {
  const double e = smoothed - target;
  if (std::abs(e) < p.dead_zone) return 1.0;
  const double factor = 1.0 - (e - std::copysign(p.dead_zone, e)) * DRIFT_GAIN;
  return std::clamp(factor, MIN_RATE_FACTOR, MAX_RATE_FACTOR);
}

// The depth above which a started group drops samples to cut its latency.
constexpr std::uint64_t latency_limit(std::uint32_t target, const BufferPolicy& p) noexcept {
  if (p.hard_cap) return *p.hard_cap;
  return std::max<std::uint64_t>(std::uint64_t{target} + p.cap_headroom, 2 * std::uint64_t{target});
}

}  // namespace tavrin::audio::stream_recv
