/*
 * Decides which output computes each shared effect by walking the graph backwards from one output
 * at a time. Planner indexes the edges by their end, and claim follows them upstream, taking
 * unowned effects and recording a cut at owned ones. Each claim depends on those before it, so
 * plan_cuts keeps graph order and puts the monitor last, which leaves it only what no output
 * reached. finish tidies the cut lists and moves the plan out.
 */
#include "audio/pipeline/dag/cut_plan.h"

#include <algorithm>
#include <unordered_set>

namespace tavrin::audio::pipeline::dag {

namespace {

class Planner {
 public:
  explicit Planner(const graph::ValidGraph& graph) {
    for (const auto& effect : graph.effects) effects_.insert(effect.id);
    for (const auto& edge : graph.edges) upstream_[edge.to].push_back(edge.from);
  }

  std::vector<std::string_view> sources_of(std::string_view id) const {
    auto it = upstream_.find(id);
    return it == upstream_.end() ? std::vector<std::string_view>{} : it->second;
  }

  void claim(std::string_view output, std::vector<std::string_view> stack) {
    std::unordered_set<std::string_view> visited;
    // Owned only after the walk: an effect reached along two paths would otherwise look already
    // owned the second time and be cut from its own owner.
    std::vector<std::string_view> claimed;  // in visiting order
    while (!stack.empty()) {
      const std::string_view id = stack.back();
      stack.pop_back();
      if (!effects_.contains(id)) continue;  // inputs are never owned nor cut
      if (auto owned = plan_.owners.find(std::string(id)); owned != plan_.owners.end()) {
        plan_.cuts[owned->first].emplace_back(output);
        continue;  // the owner computes everything upstream of here
      }
      if (!visited.insert(id).second) continue;
      claimed.push_back(id);
      if (auto it = upstream_.find(id); it != upstream_.end()) stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
    for (std::string_view effect : claimed) plan_.owners.emplace(std::string(effect), std::string(output));
  }

  CutPlan finish() && {
    // Dropping equal neighbours is enough, since one claim appends all its repeats of an output
    // before the next claim starts.
    for (auto& [effect, outputs] : plan_.cuts) outputs.erase(std::unique(outputs.begin(), outputs.end()), outputs.end());
    return std::move(plan_);
  }

 private:
  // Views into the graph's ids, so the graph must outlive the planner; the plan itself holds
  // string copies.
  std::unordered_set<std::string_view> effects_;
  std::unordered_map<std::string_view, std::vector<std::string_view>> upstream_;
  CutPlan plan_;
};

}  // namespace

IdSet CutPlan::participants() const {
  IdSet result;
  for (const auto& [effect, outputs] : cuts) {
    if (outputs.empty()) continue;
    if (auto owner = owners.find(effect); owner != owners.end()) result.insert(owner->second);
    result.insert(outputs.begin(), outputs.end());
  }
  return result;
}

CutPlan plan_cuts(const graph::ValidGraph& graph, std::optional<std::string_view> monitor_id) {
  Planner planner(graph);
  for (const auto& output : graph.outputs) planner.claim(output.id, planner.sources_of(output.id));
  if (monitor_id) {
    std::vector<std::string_view> meters;
    for (const auto& effect : graph.effects) {
      if (is_meter(effect.spec)) meters.emplace_back(effect.id);
    }
    planner.claim(*monitor_id, std::move(meters));
  }
  return std::move(planner).finish();
}

}  // namespace tavrin::audio::pipeline::dag
