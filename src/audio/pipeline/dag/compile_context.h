#pragma once

// Internal to the graph compiler: the arguments and working tables of one compilation, shared
// by the steps that build sources, receivers, effects and the output side.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio/pipeline/dag/build_output_graph.h"
#include "audio/pipeline/dag/reachability.h"

namespace tavrin::audio::pipeline::dag::detail {

using Result = std::expected<void, error::AppError>;

struct CompileContext {
  std::optional<std::string_view> output_id;
  std::string output_label;  // the output id, or "monitor"
  std::uint32_t sample_rate;
  bool realtime;
  const graph::ValidGraph& graph;
  const NodeMap<std::uint32_t>& input_rates;
  const NodeMap<std::size_t>& input_channels;
  Feeds& feeds;
  effects::EffectRegistry& registry;
  const InputControls& controls;
  NetNeighbours& net;
  clock::TimeSource& time;

  // Graph edge indices, in edge order, by the id at their start and at their end.
  std::unordered_map<std::string_view, std::vector<std::size_t>> edges_from;
  std::unordered_map<std::string_view, std::vector<std::size_t>> edges_to;
  IdSet reach;  // the nodes that feed the output, not walking past cut taps

  CompiledOutput result;
  std::unordered_map<std::string_view, std::size_t> node_index;
  std::vector<std::size_t> latency;        // frames, by node index
  std::vector<std::size_t> node_channels;  // by node index

  std::vector<DagNode>& nodes() { return result.graph.nodes; }
  bool reach_has(std::string_view id) const { return reach.contains(std::string(id)); }
  void append(DagNode node, std::size_t latency_frames, std::size_t channels, std::string_view id);
  // Zeroed ports for the distinct channel handles ("chN", "stN") that edges leaving `id` name
  // as their source handle, in ascending order.
  std::vector<Port> channel_ports(std::string_view id) const;
  // The distinct source handles of the edges leaving `id`, in ascending order.
  std::vector<std::string> source_handles(std::string_view id) const;
};

// The sources and receivers of a compilation.
Result add_cut_tap_source(CompileContext& ctx, std::string_view id, CutTap tap);
Result add_capture_source(CompileContext& ctx, const graph::ValidInput& input);
Result add_receiver(CompileContext& ctx, const graph::ValidInput& input);

}  // namespace tavrin::audio::pipeline::dag::detail
