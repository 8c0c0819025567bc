/*
 * Gives edges one way to read a node whatever its kind: the whole block or a named port.
 * node_block and node_ports pick the buffer by variant alternative, and the lookup and sample
 * counts that edge_channels needs are built on those two. The spans point into the node's own
 * vectors, so they hold until the node is destroyed or those buffers are resized.
 */
#include "audio/pipeline/dag/dag_node.h"

namespace tavrin::audio::pipeline::dag {

std::span<const float> node_block(const DagNode& node) noexcept {
  return std::visit(
      [](const auto& n) -> std::span<const float> {
        using T = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<T, DagNode::Source>) {
          return n.state.block;
        } else if constexpr (std::is_same_v<T, DagNode::WireSink>) {
          // A wire sink has no block, so its block_samples is 0.
          return {};
        } else {
          return n.block;
        }
      },
      node.kind);
}

std::span<const Port> node_ports(const DagNode& node) noexcept {
  return std::visit(
      [](const auto& n) -> std::span<const Port> {
        using T = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<T, DagNode::Source>) {
          return n.state.ports;
        } else {
          return n.ports;
        }
      },
      node.kind);
}

std::optional<std::size_t> find_port(const DagNode& node, std::string_view handle) noexcept {
  const std::span<const Port> ports = node_ports(node);
  // The text must match exactly: "ch+1" does not find a port named "ch1", though both route to
  // channel 0.
  for (std::size_t i = 0; i < ports.size(); ++i)
    if (ports[i].handle == handle) return i;
  return std::nullopt;
}

bool is_wire_sink(const DagNode& node) noexcept { return std::holds_alternative<DagNode::WireSink>(node.kind); }

std::optional<std::size_t> port_samples(const DagNode& node, std::string_view handle) noexcept {
  if (std::optional<std::size_t> index = find_port(node, handle)) return node_ports(node)[*index].buffer.size();
  return std::nullopt;
}

std::size_t block_samples(const DagNode& node) noexcept { return node_block(node).size(); }

}  // namespace tavrin::audio::pipeline::dag
