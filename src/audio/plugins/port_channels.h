#pragma once

// How a hosted plugin's main ports meet the host's interleaved blocks; the CLAP and the VST3
// nodes both go through here.

#include <algorithm>
#include <cstddef>
#include <span>

namespace tavrin::audio::plugins::port_channels {

// RT: copies `frames` frames of `block`, `width` interleaved channels, into the channel buffers
// of a main input port. A mono port hears the mean of every channel, so that a centred source
// keeps its level; otherwise channel c goes to buffer c, as far as both go.
inline void to_input(std::span<const float> block, std::size_t width, std::size_t frames,
                     std::span<float* const> port) noexcept {
  if (port.size() == 1 && width > 1) {
    float* dst = port[0];
    const float scale = 1.0f / static_cast<float>(width);
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < width; ++c) sum += block[i * width + c];
      dst[i] = sum * scale;
    }
    return;
  }
  const std::size_t n = std::min(width, port.size());
  for (std::size_t c = 0; c < n; ++c) {
    float* dst = port[c];
    for (std::size_t i = 0; i < frames; ++i) dst[i] = block[i * width + c];
  }
}

// RT: writes the channel buffers of a main output port (at least one) back into `block`: channel
// c takes buffer c, or the port's last where it has fewer.
inline void from_output(std::span<float* const> port, std::span<float> block, std::size_t width,
                        std::size_t frames) noexcept {
  const std::size_t last = port.size() - 1;
  for (std::size_t c = 0; c < width; ++c) {
    const float* src = port[std::min(c, last)];
    for (std::size_t i = 0; i < frames; ++i) block[i * width + c] = src[i];
  }
}

}  // namespace tavrin::audio::plugins::port_channels
