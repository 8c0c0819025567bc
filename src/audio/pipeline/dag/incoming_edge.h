#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "audio/pipeline/dag/channel_route.h"
#include "audio/pipeline/dag/delay_line.h"

namespace tavrin::audio::pipeline::dag {

// An edge into an effect node or a wire sink. The handles are kept as texts and also resolved
// once, at compile time, so that blocks never compare strings.
struct IncomingEdge {
  std::optional<std::string> from_port;
  std::optional<std::string> to_port;
  std::size_t source_index = 0;  // the source node's position in the graph's nodes
  std::optional<DelayLine> delay;
  // Resolved: the source node's port of exactly `from_port`, none for its block.
  std::optional<std::size_t> source_port;
  // Resolved: `to_port` as a channel route (effect nodes), or the wire sink's port of exactly
  // `to_port` (wire sinks).
  std::optional<ChannelRoute> target_route;
  std::optional<std::size_t> target_port;
  // Resolved: a wire sink's main input (no handle, or an empty one), carried to its ports in
  // channel order.
  bool main_input = false;
};

}  // namespace tavrin::audio::pipeline::dag
