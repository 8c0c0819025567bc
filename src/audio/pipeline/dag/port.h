#pragma once

// A per-handle copy of a node's block: what an outgoing edge with a channel source handle
// ("chN", "stN", or a receiver's peer handle) reads instead of the whole block.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/pipeline/dag/channel_route.h"

namespace tavrin::audio::pipeline::dag {

inline constexpr std::size_t BLOCK_FRAMES = 1024;

struct Port {
  std::string handle;
  std::optional<ChannelRoute> route;  // the handle read once, when the graph is compiled
  std::vector<float> buffer;

  // A zeroed port: 2048 samples for "stN", 1024 for anything else.
  static Port make(std::string handle);
};

// RT (output worker): no allocation, lock, logging or wait.
// Copies each port's channels out of `block` (`channels` interleaved): "stN" gets channels
// min(C - 1, N - 1) and min(C - 1, N) as a stereo pair, "chN" channel min(C - 1, N - 1). A port
// of any other handle gets channel 0 with `channel0_fallback` (sources) and is left as it is
// without (effect nodes).
void fill_ports(std::span<Port> ports, std::span<const float> block, std::size_t channels,
                bool channel0_fallback) noexcept;

}  // namespace tavrin::audio::pipeline::dag
