/*
 * Turns a graph document into the validated graph's JSON text, or into the refusal text. The
 * options are read first into a map of active recorders keyed by node id; then the document is
 * loaded, read into a spec and validated against that map. The accepted graph is printed by one
 * writer per list, each visiting the variant that holds the node's or effect's details and adding
 * its id and kind. A failure at any stage ends the command, with status 2 for usage and file
 * problems and 1 for a refused graph.
 */
#include "tools/graph/validate_command.h"

#include "tools/common/load_json.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "audio/graph/node_data.h"
#include "audio/graph/validate.h"
#include "json/command_args.h"
#include "json/parse.h"
#include "json/write.h"

namespace tavrin::tools {

namespace {

namespace graph = audio::graph;

constexpr int FAILED = 1;
constexpr int USAGE = 2;

int usage() {
  std::fputs("usage: tavrin-graph validate FILE [--active-recorder NODE_ID=DATA.json]...\n", stderr);
  return USAGE;
}


// "NODE_ID=DATA.json": the recorder's description as it was started from that data.
std::optional<std::pair<std::string, graph::OutputSpec>> active_recorder(std::string_view arg) {
  // Splits at the first '=', so the path may contain more of them but the node id may not:
  // "rec1=/a=b.json" gives node "rec1" and path "/a=b.json". An empty id is refused along with a
  // missing '='.
  const std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    fmt::print(stderr, "--active-recorder {}: expected NODE_ID=DATA.json\n", arg);
    return std::nullopt;
  }
  const std::string node(arg.substr(0, eq));
  auto data = tools::load_json(arg.substr(eq + 1));
  if (!data) return std::nullopt;
  auto record = json::read<graph::FileRecordingData>(*data);
  if (!record) {
    fmt::print(stderr, "--active-recorder {}: {}\n", node, record.error());
    return std::nullopt;
  }
  // The record reads successfully without a filePath, but a running recorder is described by the
  // file it writes, so the path is required here.
  if (!record->file_path) {
    fmt::print(stderr, "--active-recorder {}: no filePath\n", node);
    return std::nullopt;
  }
  // Only the path is moved out of the record; format and channels are still read from it in the
  // same expression.
  return std::pair{node, graph::OutputSpec{graph::OutputSpec::FileRecording{std::move(*record->file_path),
                                                                            record->format, record->channels}}};
}

template <typename T>
std::string tag(T value) {
  return std::string(json::tag_of(value));
}

// Takes the fields by value and sets id and kind last, so these two replace any entries of the
// same name in the fields.
json::Value described(std::string_view id, std::string_view kind, json::Value fields) {
  fields["id"] = std::string(id);
  fields["kind"] = std::string(kind);
  return fields;
}

json::Value input_json(const graph::ValidInput& input) {
  using S = graph::InputSpec;
  // Each branch is chosen at compile time by payload type. The last one takes whatever is not
  // named above it, so a new input alternative needs its own branch or it would be treated as a
  // webRtcCollaborator.
  json::Value out = std::visit(
      [&](const auto& s) -> json::Value {
        using V = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<V, S::Microphone>) {
          return described(input.id, "microphone", {{"deviceId", s.device_id}});
        } else if constexpr (std::is_same_v<V, S::SystemAudio>) {
          return described(input.id, "systemAudio", {{"excludeCurrentApp", s.exclude_current_app}});
        } else if constexpr (std::is_same_v<V, S::AppAudio>) {
          return described(input.id, "appAudio", {{"bundleId", s.bundle_id}});
        } else if constexpr (std::is_same_v<V, S::AudioFile>) {
          return described(input.id, "audioFile", {{"path", s.path}});
        } else if constexpr (std::is_same_v<V, S::Tts>) {
          return described(input.id, "tts", {{"eventId", s.event_id}, {"language", s.language}});
        } else if constexpr (std::is_same_v<V, S::NetReceiver>) {
          return described(input.id, "netReceiver", {{"port", s.port}});
        } else {
          return described(
              input.id, "webRtcCollaborator",
              {{"nodeId", s.node_id}, {"opusBitrate", s.opus_bitrate}, {"opusApplication", tag(s.opus_application)}});
        }
      },
      input.spec.variant);
  // Volume and autoStart belong to the input itself and not to its variant, so they are added once
  // for all kinds.
  out["volume"] = json::write_f32(input.volume);
  out["autoStart"] = input.auto_start;
  return out;
}

json::Value output_json(const graph::ValidOutput& output) {
  using S = graph::OutputSpec;
  return std::visit(
      [&](const auto& s) -> json::Value {
        using V = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<V, S::Speaker>) {
          return described(output.id, "speaker", {{"deviceId", s.device_id}});
        } else if constexpr (std::is_same_v<V, S::FileRecording>) {
          return described(output.id, "fileRecording",
                           {{"path", s.path}, {"format", json::write(s.format)}, {"channels", s.channels}});
        } else if constexpr (std::is_same_v<V, S::NetSender>) {
          return described(output.id, "netSender",
                           {{"nodeId", s.node_id},
                            {"target", s.target.text()},
                            {"channels", s.channels},
                            {"opusBitrate", s.opus_bitrate},
                            {"codec", tag(s.codec)},
                            {"opusApplication", tag(s.opus_application)}});
        } else {
          return described(output.id, "webRtcCollaborator",
                           {{"nodeId", s.node_id},
                            {"channels", s.channels},
                            {"opusBitrate", s.opus_bitrate},
                            {"profile", tag(s.profile)},
                            {"codec", tag(s.codec)},
                            {"opusApplication", tag(s.opus_application)}});
        }
      },
      output.spec.variant);
}

// An effect's payload is its node record: found among the records by derivation, written with
// the record's own keys. Its kind is the kind of that record.
template <typename V, std::size_t I = 0>
json::Value record_fields(const V& payload, graph::NodeKind& kind) {
  // Reached only when no alternative of NodeData was a base of the payload. The assertion depends
  // on I, so it fires just for that instantiation and turns an unsupported payload into a build
  // error.
  if constexpr (I == graph::NODE_KIND_COUNT) {
    static_assert(I != graph::NODE_KIND_COUNT, "an effect payload derives from its node record");
    return {};
  } else {
    using R = std::variant_alternative_t<I, graph::NodeData>;
    if constexpr (std::is_base_of_v<R, V>) {
      // The position in NodeData doubles as the enum value: a payload derived from alternative 3
      // gets NodeKind 3. The two orders must therefore stay in step.
      kind = static_cast<graph::NodeKind>(I);
      // The cast to the base selects the writer of the node record, so anything the payload adds
      // to it is not printed.
      return json::write(static_cast<const R&>(payload));
    } else {
      return record_fields<V, I + 1>(payload, kind);
    }
  }
}

json::Value effect_json(const graph::ValidEffect& effect) {
  using S = graph::EffectSpec;
  return std::visit(
      [&](const auto& s) -> json::Value {
        using V = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<V, S::Plugin>) {
          return described(effect.id, "plugin",
                           {{"nodeId", s.node_id},
                            {"pluginId", s.plugin_id},
                            {"path", s.path},
                            {"format", json::write(s.format)},
                            {"state", json::write(s.state)},
                            {"bypassed", s.bypassed}});
        } else if constexpr (std::is_empty_v<V>) {
          // The meters carry nothing; their kinds follow the effect variants' order.
          constexpr std::string_view meters[] = {"levelMeter", "lufsMeter", "waveform", "spectrum"};
          // Counts from the position of LevelMeter in the variant: if that were 5, an effect at
          // index 7 would give 2, "waveform". The four meters must stay adjacent and in the order
          // of the table, and no other payload without members may reach this branch.
          const std::size_t meter = effect.spec.variant.index() - S{S::LevelMeter{}}.variant.index();
          return described(effect.id, meters[meter], json::Value::object());
        } else {
          graph::NodeKind kind{};
          // Fills in kind through the reference, so it has to run as its own statement before kind
          // is used; inside the call below, the order of evaluating the arguments would not be
          // guaranteed.
          json::Value fields = record_fields(s, kind);
          return described(effect.id, json::tag_of(kind), std::move(fields));
        }
      },
      effect.spec.variant);
}

json::Value edge_json(const graph::ValidEdge& edge) {
  return {{"from", edge.from},
          {"to", edge.to},
          {"fromPort", json::write(edge.from_port)},
          {"toPort", json::write(edge.to_port)},
          {"kind", edge.kind == graph::EdgeKind::Sidechain ? "sidechain" : "normal"}};
}

// The four lists in their declared order (a value tree would sort the keys).
std::string graph_text(const graph::ValidGraph& valid) {
  // Dumps each list to text separately, so that the fixed order of the outer keys comes from the
  // format string below.
  auto list = [](const auto& items, auto&& to_json) {
    json::Value out = json::Value::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out.dump();
  };
  // Doubled braces are fmt's escape for the literal outer braces; each single pair takes one
  // dumped list.
  return fmt::format(R"({{"inputs":{},"outputs":{},"effects":{},"edges":{}}})", list(valid.inputs, input_json),
                     list(valid.outputs, output_json), list(valid.effects, effect_json), list(valid.edges, edge_json));
}

}  // namespace

int validate_command(int argc, char** argv) {
  if (argc < 1) return usage();
  graph::ActiveRecorders active;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Rejects any argument other than the option, and the option without a value after it.
    // Checking i + 1 here is what makes the ++i below stay in range.
    if (arg != "--active-recorder" || i + 1 == argc) return usage();
    auto recorder = active_recorder(argv[++i]);
    if (!recorder) return USAGE;
    // When a node id is given twice, the last description wins.
    active.insert_or_assign(std::move(recorder->first), std::move(recorder->second));
  }

  // The graph is loaded only after all options were accepted, so a bad option gives status 2 even
  // if the graph would be refused with 1.
  auto document = tools::load_json(argv[0]);
  if (!document) return USAGE;
  // A document that does not read is refused by the start command before validation.
  auto spec = graph::read_graph(*document);
  if (!spec) {
    fmt::print("{}\n", json::invalid_args("graph", "start_pipeline", spec.error()));
    return FAILED;
  }
  // Active recorders are passed in because an output file that already exists is otherwise
  // refused, even when the recorder writing it is the one the graph describes.
  auto valid = graph::validate_with_active_recorders(*spec, active);
  if (!valid) {
    fmt::print("{}\n", valid.error().display());
    return FAILED;
  }
  fmt::print("{}\n", graph_text(*valid));
  return 0;
}

}  // namespace tavrin::tools
