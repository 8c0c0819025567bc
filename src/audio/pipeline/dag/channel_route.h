#pragma once

// Channel handles as the compiler reads them: "chN" names channel N (from 1), "stN" the pair
// N, N + 1. N is unsigned decimal with an optional leading "+", at least one digit, no overflow.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavrin::audio::pipeline::dag {

struct ChannelRoute {
  enum class Kind : std::uint8_t { Mono, Stereo };
  std::size_t first;  // N - 1, wrapping: "ch0" routes beyond every channel and so adds nothing
  Kind kind;
  friend bool operator==(const ChannelRoute&, const ChannelRoute&) = default;
};

// The route of an edge's target handle; none for any other handle, or no handle.
std::optional<ChannelRoute> target_route(std::optional<std::string_view> handle);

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
