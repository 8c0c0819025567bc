/*
 * Answers which nodes feed a given set of nodes by turning the edge list into a map from target to
 * sources and walking it with an explicit stack. The public searches differ in their starting
 * stack and in whether a stop set applies. The map is rebuilt on each call, so a search costs a
 * pass over all edges.
 */
#include "audio/pipeline/dag/reachability.h"

#include <unordered_map>
#include <vector>

namespace tavrin::audio::pipeline::dag {

namespace {

// For each node, the sources of the edges into it, in edge order.
using Upstream = std::unordered_map<std::string_view, std::vector<std::string_view>>;

// The views point into the edges' own strings, so the edges must outlive the map; walk copies ids
// into its result.
Upstream index_upstream(std::span<const graph::ValidEdge> edges) {
  Upstream upstream;
  for (const auto& edge : edges) upstream[edge.to].push_back(edge.from);
  return upstream;
}

// Depth-first from the stack's end; a node newly added is expanded unless it is in `stop`.
IdSet walk(std::vector<std::string_view> stack, const Upstream& upstream, const IdSet* stop) {
  IdSet result;
  while (!stack.empty()) {
    const std::string_view id = stack.back();
    stack.pop_back();
    auto [at, added] = result.emplace(id);
    // Refusing an id already in the result expands each node once, which also ends the walk on a
    // cycle. The stop test follows the insertion, so a stop node is kept, even when it is a start.
    if (!added || (stop && stop->contains(*at))) continue;
    if (auto it = upstream.find(id); it != upstream.end()) stack.insert(stack.end(), it->second.begin(), it->second.end());
  }
  return result;
}

}  // namespace

bool is_meter(const graph::EffectSpec& spec) {
  using E = graph::EffectSpec;
  return std::holds_alternative<E::LevelMeter>(spec.variant) || std::holds_alternative<E::LufsMeter>(spec.variant) ||
         std::holds_alternative<E::Waveform>(spec.variant) || std::holds_alternative<E::Spectrum>(spec.variant);
}

IdSet reachable_backward(const graph::ValidGraph& graph, std::string_view output_id) {
  const Upstream upstream = index_upstream(graph.edges);
  auto it = upstream.find(output_id);
  // An unknown id and an output without incoming edges both end here.
  if (it == upstream.end()) return {};
  return walk(it->second, upstream, nullptr);
}

IdSet reachable_backward_from(std::span<const std::string> start, std::span<const graph::ValidEdge> edges,
                              const IdSet& stop) {
  return walk(std::vector<std::string_view>(start.begin(), start.end()), index_upstream(edges), &stop);
}

IdSet monitor_reachable(const graph::ValidGraph& graph) {
  std::vector<std::string> meters;
  for (const auto& effect : graph.effects) {
    if (is_meter(effect.spec)) meters.push_back(effect.id);
  }
  // The meters are in the result because walk inserts its start ids too.
  return reachable_backward_from(meters, graph.edges, {});
}

}  // namespace tavrin::audio::pipeline::dag
