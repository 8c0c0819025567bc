#pragma once

// The graph document as the interface sends it. Only the types are checked here: ids may be
// empty or repeated, edges may name absent nodes and handles are not parsed; that is
// validation's. A node's data stays the raw JSON value until validation reads it by kind.
//
// Handles the core gives a meaning: "chN" (channel N from 1), "stN" (the stereo pair N, N + 1),
// "sidechain" (target only: the effect's key input) and, on collaborator nodes, "peer:{id}" and
// "peer:{id}:{channel}"; none means the node's whole output or its main input.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "audio/graph/node_kind.h"
#include "json/record.h"
#include "json/value.h"

namespace tavrin::audio::graph {

struct NodeSpec {
  std::string id;  // chosen by the interface; names the node in edges, texts and registries
  NodeKind kind = NodeKind::Microphone;
  json::Value data;  // any value, null included
  friend bool operator==(const NodeSpec&, const NodeSpec&) = default;
};
constexpr auto json_record(std::type_identity<NodeSpec>) {
  return json::record<NodeSpec>("NodeSpec", json::field("id", &NodeSpec::id), json::field("kind", &NodeSpec::kind),
                                json::field("data", &NodeSpec::data));
}

struct EdgeSpec {
  std::string id;
  std::string source;  // the node the edge leaves
  std::string target;  // the node the edge enters
  std::optional<std::string> source_handle;
  std::optional<std::string> target_handle;
  friend bool operator==(const EdgeSpec&, const EdgeSpec&) = default;
};
constexpr auto json_record(std::type_identity<EdgeSpec>) {
  return json::record<EdgeSpec>("EdgeSpec", json::field("id", &EdgeSpec::id), json::field("source", &EdgeSpec::source),
                                json::field("target", &EdgeSpec::target),
                                json::field("sourceHandle", &EdgeSpec::source_handle, json::none),
                                json::field("targetHandle", &EdgeSpec::target_handle, json::none));
}

struct GraphSpec {
  std::vector<NodeSpec> nodes;  // document order
  std::vector<EdgeSpec> edges;  // document order
  friend bool operator==(const GraphSpec&, const GraphSpec&) = default;
};
constexpr auto json_record(std::type_identity<GraphSpec>) {
  return json::record<GraphSpec>("GraphSpec", json::field("nodes", &GraphSpec::nodes),
                                 json::field("edges", &GraphSpec::edges));
}

// Reads the document; no state, no log record.
json::Result<GraphSpec> read_graph(const json::Value& value);

// The argument "graph" of "start_pipeline" and "reconcile_pipeline", with the invalid-args text
// the interface receives on failure.
json::Result<GraphSpec> decode_graph_arg(std::string_view command, const json::CommandArgs& args);

}  // namespace tavrin::audio::graph
