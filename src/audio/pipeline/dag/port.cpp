/*
 * Turns a source handle into a fixed-size buffer, then refills that buffer from a node's
 * interleaved block. The handle is parsed in make alone, so fill_ports works from the stored route
 * and the existing buffer size.
 */
#include "audio/pipeline/dag/port.h"

#include <algorithm>

namespace tavrin::audio::pipeline::dag {

Port Port::make(std::string handle) {
  // Must come before the return, which moves the handle away.
  std::optional<ChannelRoute> route = target_route(handle);
  const std::size_t width = route && route->kind == ChannelRoute::Kind::Stereo ? 2 : 1;
  return Port{std::move(handle), route, std::vector<float>(width * BLOCK_FRAMES, 0.0f)};
}

void fill_ports(std::span<Port> ports, std::span<const float> block, std::size_t channels,
                bool channel0_fallback) noexcept {
  // Zero channels would wrap last and divide by zero below.
  if (channels == 0) return;
  const std::size_t last = channels - 1;
  // A short block leaves the tail of each port with its earlier samples.
  const std::size_t frames = std::min(BLOCK_FRAMES, block.size() / channels);
  for (Port& port : ports) {
    float* out = port.buffer.data();
    if (port.route && port.route->kind == ChannelRoute::Kind::Stereo) {
      // With two channels and first at 1, a and b are both 1, so the last channel fills both
      // sides.
      const std::size_t a = std::min(last, port.route->first);
      const std::size_t b = std::min(last, port.route->first + 1);  // N, wrapping like N - 1
      const std::size_t n = std::min(frames, port.buffer.size() / 2);
      for (std::size_t f = 0; f < n; ++f) {
        out[2 * f] = block[f * channels + a];
        out[2 * f + 1] = block[f * channels + b];
      }
      continue;
    }
    std::size_t source_channel = 0;
    if (port.route) {
      source_channel = std::min(last, port.route->first);
    } else if (!channel0_fallback) {
      continue;
    }
    const std::size_t n = std::min(frames, port.buffer.size());
    for (std::size_t f = 0; f < n; ++f) out[f] = block[f * channels + source_channel];
  }
}

}  // namespace tavrin::audio::pipeline::dag
