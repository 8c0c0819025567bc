#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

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

// Calls `kernel(data, n)` on the first stereo block of `samples`. For a whole block `n` is the
// compile-time constant STEREO_BLOCK_SAMPLES, which lets the compiler vectorise the kernel's
// loop; a shorter block (never handed over by the output graph) is processed as far as it goes.
template <typename Kernel>
inline void on_stereo_block(std::span<float> samples, Kernel&& kernel) noexcept {
  if (samples.size() >= STEREO_BLOCK_SAMPLES) {
    kernel(samples.data(), std::integral_constant<std::size_t, STEREO_BLOCK_SAMPLES>{});
  } else {
    kernel(samples.data(), samples.size() & ~std::size_t{1});
  }
}

}  // namespace tavrin::audio::effects
