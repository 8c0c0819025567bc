// Developer tool over the graph reader:
//   tavrin-graph read FILE          FILE holds the argument object of "start_pipeline"
//   tavrin-graph record KIND FILE   FILE holds the data of a node of kind KIND ("fileRecording")
//   tavrin-graph validate FILE ...  see validate_command.h
// Success prints "ok ..." and exits 0; a reading failure prints the exact text the interface
// would receive and exits 1; usage and file problems go to stderr with exit status 2.

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "audio/graph/graph_spec.h"
#include "audio/graph/node_data.h"
#include "json/command_args.h"
#include "json/parse.h"
#include "json/read.h"
#include "tools/common/load_json.h"
#include "tools/graph/validate_command.h"

namespace {

using namespace tavrin;

constexpr int USAGE = 2;

int usage() {
  std::fputs("usage: tavrin-graph read FILE\n       tavrin-graph record KIND FILE\n"
             "       tavrin-graph validate FILE [--active-recorder NODE_ID=DATA.json]...\n",
             stderr);
  return USAGE;
}


int read_graph(const char* path) {
  auto args = tools::load_json(path);
  if (!args) return USAGE;
  auto graph = audio::graph::decode_graph_arg("start_pipeline", json::CommandArgs::of(*args));
  if (!graph) {
    fmt::print("{}\n", graph.error());
    return 1;
  }
  fmt::print("ok nodes={} edges={}\n", graph->nodes.size(), graph->edges.size());
  return 0;
}

int read_record(std::string_view kind_tag, const char* path) {
  auto kind = json::read<audio::graph::NodeKind>(json::Value(std::string(kind_tag)));
  if (!kind) {
    fmt::print(stderr, "KIND: {}\n", kind.error());
    return USAGE;
  }
  auto data = tools::load_json(path);
  if (!data) return USAGE;
  auto record = audio::graph::read_node_data(*kind, *data);
  if (!record) {
    fmt::print("{}\n", record.error());
    return 1;
  }
  fmt::print("ok {}\n", audio::graph::write_node_data(*record).dump());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "read" && argc == 3) return read_graph(argv[2]);
  if (command == "record" && argc == 4) return read_record(argv[2], argv[3]);
  if (command == "validate" && argc >= 3) return tavrin::tools::validate_command(argc - 2, argv + 2);
  return usage();
}
