#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "audio/pipeline/dag/channel_route.h"
#include "audio/pipeline/dag/delay_line.h"

namespace tavrin::audio::pipeline::dag {

// An edge mixed into the output block.
struct TerminalEdge {
  std::optional<ChannelRoute> route;  // the target handle's route; none mixes by channel mapping
  std::optional<std::string> from_port;
  std::size_t source_index = 0;
  std::optional<DelayLine> delay;
  std::optional<std::size_t> source_port;  // resolved `from_port`, as on IncomingEdge
};

}  // namespace tavrin::audio::pipeline::dag
