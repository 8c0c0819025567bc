/*
 * Turns a list of ids and a list of edges into a graph::ValidGraph. make_graph sorts the ids into
 * inputs, outputs and effects by prefix, then appends the edges in the order given. It checks
 * nothing itself: a repeated id or an edge to an unlisted node goes into the result as written, so
 * the lists must already describe a valid graph.
 */
#pragma once

// For tests: validated graphs written as short lists. Node kinds by id prefix: "mic…" and
// "file…" inputs, "spk…" speakers, "rec…" recordings, "meter…" level meters, anything else a
// gain effect.

#include "audio/graph/valid_graph.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::audio::pipeline::testing {

struct TestEdge {
  std::string from;
  std::string to;
  std::optional<std::string> from_port = std::nullopt;
  std::optional<std::string> to_port = std::nullopt;
};

inline graph::EffectSpec gain(float db) {
  graph::EffectSpec::Gain g;
  g.gain_db = db;
  return {g};
}

inline graph::ValidGraph make_graph(std::initializer_list<std::string_view> nodes, std::initializer_list<TestEdge> edges) {
  graph::ValidGraph g;
  for (std::string_view id : nodes) {
    const std::string name(id);
    // The first matching prefix wins, whatever follows it: "mic1" becomes a microphone on device
    // "dev-mic1".
    if (id.starts_with("mic")) {
      g.inputs.push_back({name, {graph::InputSpec::Microphone{"dev-" + name}}});
    } else if (id.starts_with("file")) {
      g.inputs.push_back({name, {graph::InputSpec::AudioFile{"/music/" + name + ".wav"}}});
    } else if (id.starts_with("spk")) {
      g.outputs.push_back({name, {graph::OutputSpec::Speaker{"out-" + name}}});
    } else if (id.starts_with("rec")) {
      g.outputs.push_back({name, {graph::OutputSpec::FileRecording{"/tmp/" + name + ".wav", {}, 2}}});
    } else if (id.starts_with("meter")) {
      g.effects.push_back({name, {graph::EffectSpec::LevelMeter{}}});
    } else {
      g.effects.push_back({name, gain(0.0f)});
    }
  }
  for (const TestEdge& e : edges) {
    // An edge without a to_port compares unequal to the literal and so stays Normal.
    const bool sidechain = e.to_port == "sidechain";
    g.edges.push_back({e.from, e.to, e.from_port, e.to_port,
                       sidechain ? graph::EdgeKind::Sidechain : graph::EdgeKind::Normal});
  }
  return g;
}

}  // namespace tavrin::audio::pipeline::testing
