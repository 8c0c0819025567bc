#pragma once

// Which nodes of a validated graph feed an output, walking edges backwards from it. Pure; run on
// the control thread.

#include "audio/graph/valid_graph.h"

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tavrin::audio::pipeline::dag {

// The id of the pseudo-output that runs the meters no real output drives.
inline constexpr std::string_view MONITOR_ID = "__monitor__";

// Node ids; the order of the elements carries no meaning.
using IdSet = std::unordered_set<std::string>;

// Every node from which `output_id` can be reached along edges; the output itself is not in it.
IdSet reachable_backward(const graph::ValidGraph& graph, std::string_view output_id);

// Every start id and every node from which a start id can be reached, except that the walk does
// not continue upstream of a node in `stop` (such a node is still in the result).
IdSet reachable_backward_from(std::span<const std::string> start, std::span<const graph::ValidEdge> edges,
                              const IdSet& stop);

// The nodes upstream of the meter effects (level, loudness, waveform, spectrum), meters
// included: the reach of the monitor pseudo-output.
IdSet monitor_reachable(const graph::ValidGraph& graph);

// Whether the effect is one of the four meter kinds.
bool is_meter(const graph::EffectSpec& spec);

}  // namespace tavrin::audio::pipeline::dag
