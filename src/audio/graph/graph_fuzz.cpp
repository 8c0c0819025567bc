// Any text must read as a graph document and as each node record, or give one failure text;
// never crash. What reads must write back and read again as the same record, and a document
// that reads must pass validation or be refused with a text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/graph/graph_spec.h"
#include "audio/graph/node_data.h"
#include "audio/graph/validate.h"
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
  } else if (!graph.error().starts_with("invalid args `graph` for command `start_pipeline`: ")) {
    std::abort();
  }
  for (std::size_t k = 0; k < audio::graph::NODE_KIND_COUNT; ++k) check_record(static_cast<NodeKind>(k), *value);
  return 0;
}
