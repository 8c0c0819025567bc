/*
 * Finds which nodes feed the requested output, copies the matching inputs, effects and edges from
 * the graph, then sorts each list, so two graphs that differ only in the order of their lists give
 * equal signatures.
 */
#include "audio/pipeline/sig/output_sig.h"

#include "audio/pipeline/dag/reachability.h"

#include <algorithm>

namespace tavrin::audio::pipeline::sig {

namespace {
// Compares ids alone, so the specs need no ordering of their own.
constexpr auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
}

OutputSig compute_output_sig(const graph::ValidGraph& graph, std::string_view id) {
  const bool monitor = id == dag::MONITOR_ID;
  const dag::IdSet reach = monitor ? dag::monitor_reachable(graph) : dag::reachable_backward(graph, id);
  auto reached = [&](const std::string& node) { return reach.contains(node); };

  OutputSig sig;
  if (!monitor) {
    auto it = std::find_if(graph.outputs.begin(), graph.outputs.end(), [&](const auto& o) { return o.id == id; });
    if (it != graph.outputs.end()) sig.output = it->spec;
  }
  for (const auto& input : graph.inputs) {
    if (reached(input.id)) sig.inputs.emplace_back(input.id, input.spec);
  }
  std::stable_sort(sig.inputs.begin(), sig.inputs.end(), by_id);
  for (const auto& effect : graph.effects) {
    if (reached(effect.id)) sig.effects.emplace_back(effect.id, effect.spec);
  }
  std::stable_sort(sig.effects.begin(), sig.effects.end(), by_id);
  for (const auto& edge : graph.edges) {
    // The second test on `id` is needed because a node is not in its own backward reach: for g_b,
    // shared->g_b is kept although g_b is absent.
    if (reached(edge.from) && (reached(edge.to) || edge.to == id)) {
      sig.edges.push_back({edge.from, edge.to, edge.from_port, edge.to_port, edge.kind});
    }
  }
  std::stable_sort(sig.edges.begin(), sig.edges.end());
  return sig;
}

}  // namespace tavrin::audio::pipeline::sig
