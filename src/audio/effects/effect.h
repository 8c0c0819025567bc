#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::audio::effects {

// Frames in every block the engine processes.
inline constexpr std::uint32_t BLOCK_FRAMES = 1024;
// Samples in the one stereo block that the pairwise effects process.
inline constexpr std::size_t STEREO_BLOCK_SAMPLES = 2 * BLOCK_FRAMES;

// An effect processor that works on an interleaved block in place. The runtime always passes
// BLOCK_FRAMES as `frames`; implementations must be real-time safe (noexcept, no allocation,
// locks or logging).
template <typename T>
concept Effect = requires(T& effect, std::span<float> samples, std::uint32_t frames) {
  { effect.process(samples, frames) } noexcept -> std::same_as<void>;
};

}  // namespace tavrin::audio::effects
