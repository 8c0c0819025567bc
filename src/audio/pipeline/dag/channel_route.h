#pragma once

// Channel handles as the compiler reads them (see audio/graph/channel_handle.h).

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "audio/graph/channel_handle.h"

namespace tavrin::audio::pipeline::dag {

using graph::ChannelRoute;
using graph::target_route;

// The channel count an edge carries, given the compiled nodes so far and their channel table
// (`node_channels`, indexed like `nodes`). A valid "chN"/"stN" source handle takes the source
// node's port of exactly that handle, else its main block, and a wire sink carries nothing; any
// other handle, or none, takes the table's entry.
//
// A node type meets this through three functions found by argument-dependent lookup:
//   bool is_wire_sink(const Node&);
//   std::optional<std::size_t> port_samples(const Node&, std::string_view handle);
//   std::size_t block_samples(const Node&);
template <typename Node>
std::size_t edge_channels(std::span<const Node> nodes, std::span<const std::size_t> node_channels,
                          std::size_t source_index, std::optional<std::string_view> source_handle) {
  constexpr std::size_t BLOCK_FRAMES = 1024;
  if (source_handle && target_route(source_handle)) {
    const Node& node = nodes[source_index];
    if (is_wire_sink(node)) return 0;
    if (std::optional<std::size_t> port = port_samples(node, *source_handle)) return *port / BLOCK_FRAMES;
    return block_samples(node) / BLOCK_FRAMES;
  }
  return node_channels[source_index];
}

}  // namespace tavrin::audio::pipeline::dag
