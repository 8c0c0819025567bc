// Any text must read as a graph document and as each node record, or give one failure text;
// never crash. What reads must write back and read again as the same record, and a document
// that reads must pass validation or be refused with a text. A valid graph must compile for
// each of its outputs and for the monitor, or be refused with a text, and a compiled graph must
// run a block of finite samples.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/graph/graph_spec.h"
#include "audio/graph/node_data.h"
#include "audio/graph/validate.h"
#include "audio/pipeline/dag/build_output_graph.h"
#include "json/command_args.h"
#include "json/parse.h"

namespace {

using namespace tavrin;
using audio::graph::NodeKind;

void check_record(NodeKind kind, const json::Value& data) {
  auto record = audio::graph::read_node_data(kind, data);
  if (!record) {
    if (record.error().empty()) std::abort();
    return;
  }
  if (audio::graph::kind_of(*record) != kind) std::abort();
  const auto written = json::Value::parse(audio::graph::write_node_data(*record).dump());
  auto again = audio::graph::read_node_data(kind, written);
  // Infinite numbers are written as null, the one written value that does not read back.
  if (again ? !(*again == *record) : again.error() != "invalid type: null, expected f32") std::abort();
}

// What the pipeline would probe of the inputs, made up: inputs with an odd-length id stand for
// 44.1 kHz mono files, so that resampling and channel mapping are compiled too. Network inputs
// and wire outputs meet a network side that refuses them.
void compile_outputs(const audio::graph::ValidGraph& graph) {
  namespace dag = audio::pipeline::dag;
  dag::NodeMap<std::uint32_t> rates;
  dag::NodeMap<std::size_t> channels;
  for (const auto& input : graph.inputs) {
    const bool odd = input.id.size() % 2 == 1;
    rates.insert_or_assign(input.id, odd ? 44100u : 48000u);
    channels.insert_or_assign(input.id, odd ? std::size_t{1} : std::size_t{2});
  }
  std::vector<std::optional<std::string_view>> targets{std::nullopt};
  for (const auto& output : graph.outputs) targets.emplace_back(output.id);
  audio::effects::EffectRegistry registry;
  const dag::InputControls controls;
  std::vector<float> block;
  for (const auto& target : targets) {
    dag::Feeds feeds;
    auto compiled = dag::build_output_graph(target, 48000, true, graph, rates, channels, feeds, registry, controls, {},
                                            dag::no_network());
    if (!compiled) {
      if (compiled.error().display().empty()) std::abort();
      continue;
    }
    block.assign(1024 * compiled->graph.channels, 0.0f);
    compiled->graph.process_block(block);
    for (const float sample : block) {
      if (!std::isfinite(sample)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const auto args = json::Value{{"graph", *value}};
  auto graph = audio::graph::decode_graph_arg("start_pipeline", json::CommandArgs::of(args));
  if (graph) {
    for (const auto& node : graph->nodes) check_record(node.kind, node.data);
    const auto valid = audio::graph::validate_with_active_recorders(*graph, {});
    if (!valid && valid.error().display().empty()) std::abort();
    if (valid) compile_outputs(*valid);
  } else if (!graph.error().starts_with("invalid args `graph` for command `start_pipeline`: ")) {
    std::abort();
  }
  for (std::size_t k = 0; k < audio::graph::NODE_KIND_COUNT; ++k) check_record(static_cast<NodeKind>(k), *value);
  return 0;
}
