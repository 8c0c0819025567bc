#pragma once

// Graph validation: a document becomes the validated graph, or exactly one message of the
// validation kind. Pure apart from reading file-system metadata for recording paths; no state
// between calls, no log records.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "audio/graph/graph_spec.h"
#include "audio/graph/valid_graph.h"
#include "error/app_error.h"
#include "json/read.h"

namespace tavrin::audio::graph {

// Recorders running under their output node id, with the description each was started from. A
// running recorder whose new description equals its own may keep writing a file that exists.
using ActiveRecorders = std::unordered_map<std::string, OutputSpec>;

// How many output graphs may read one input at once (its broadcast's slots; all meters share one).
inline constexpr std::size_t INPUT_CONSUMER_LIMIT = 32;

// How many nodes a graph may hold. Each costs its buffers in every output graph that runs it: far
// past any graph drawn by hand, a generated one (100,000 gains took 1.4 GB and more than the audio
// thread's answer time to build) is refused before anything is built.
inline constexpr std::size_t GRAPH_NODE_LIMIT = 10'000;

// Empty `active_recorders` (a start) makes every "file already exists" check apply.
std::expected<ValidGraph, error::AppError> validate_with_active_recorders(const GraphSpec& graph,
                                                                          const ActiveRecorders& active_recorders);

// The name of a kind in "invalid {} data: {}": "TTS", "WebRtcCollaborator", "Gain", ...
std::string_view kind_label(NodeKind kind);

// Reads one node's raw data as its kind's record; the reader's text comes back wrapped as
// "invalid {label} data: {text}".
template <typename Rec>
std::expected<Rec, std::string> parse(std::string_view label, const json::Value& data) {
  auto record = json::read<Rec>(data);
  if (!record) return std::unexpected("invalid " + std::string(label) + " data: " + record.error());
  return record;
}

// The folder a recording is written into: the path without its last component, as the path's
// components give it (repeated separators, inner "." and a trailing separator do not count), so
// "/tmp/x/" gives "/tmp" and a bare file name gives the empty path (no folder). None when the path has no
// parent at all: the empty path and the root.
std::optional<std::string> recording_parent(std::string_view path);

}  // namespace tavrin::audio::graph
