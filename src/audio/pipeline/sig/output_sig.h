#pragma once

// What one output's compiled graph depends on: the output's own description, the inputs and
// effects that reach it and the edges among them, each list sorted so that document order
// does not matter. Equal signatures mean rebuilding the output would give the same graph.

#include "audio/graph/valid_graph.h"

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::audio::pipeline::sig {

// Ordered field by field; texts byte by byte, an absent port before any present one, Normal
// before Sidechain.
struct SigEdge {
  std::string from;
  std::string to;
  std::optional<std::string> from_port = std::nullopt;
  std::optional<std::string> to_port = std::nullopt;
  graph::EdgeKind kind = graph::EdgeKind::Normal;

  friend bool operator==(const SigEdge&, const SigEdge&) = default;
  friend auto operator<=>(const SigEdge&, const SigEdge&) = default;
};

struct OutputSig {
  std::optional<graph::OutputSpec> output;  // none for the monitor and for an id the graph has no output of
  std::vector<std::pair<std::string, graph::InputSpec>> inputs;    // by id
  std::vector<std::pair<std::string, graph::EffectSpec>> effects;  // by id
  std::vector<SigEdge> edges;  // by the whole edge

  friend bool operator==(const OutputSig&, const OutputSig&) = default;
};

// The signature of output `id` of `graph`; "__monitor__" gives the monitor's. Pure.
OutputSig compute_output_sig(const graph::ValidGraph& graph, std::string_view id);

}  // namespace tavrin::audio::pipeline::sig
