#pragma once

// Effects shared between outputs run once: the first output (in planning order) that reaches an
// effect along effects nobody owns yet owns it; every later output that reaches it takes the
// effect's blocks from the owner through a cut tap instead, and compiles nothing upstream of it.

#include "audio/graph/valid_graph.h"
#include "audio/pipeline/dag/reachability.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrin::audio::pipeline::dag {

struct CutPlan {
  // Effect id -> the output that owns it; the monitor owns under its own id.
  std::unordered_map<std::string, std::string> owners;
  // Effect id -> the later outputs that read it through a cut, each once, in planning order.
  std::unordered_map<std::string, std::vector<std::string>> cuts;

  // The outputs that own or read a cut.
  IdSet participants() const;
};

// Plans the graph's outputs in graph order, then, when `monitor_id` is given, the monitor
// pseudo-output starting from every meter.
CutPlan plan_cuts(const graph::ValidGraph& graph, std::optional<std::string_view> monitor_id);

}  // namespace tavrin::audio::pipeline::dag
