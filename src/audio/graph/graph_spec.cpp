/*
 * Binds the generic record reader to GraphSpec, for a bare value and for a command argument, so
 * both accept the same documents.
 */
#include "audio/graph/graph_spec.h"

#include "json/command_args.h"
#include "json/read.h"

namespace tavrin::audio::graph {

json::Result<GraphSpec> read_graph(const json::Value& value) { return json::read<GraphSpec>(value); }

json::Result<GraphSpec> decode_graph_arg(std::string_view command, const json::CommandArgs& args) {
  return json::decode_arg_with(command, args, "graph", read_graph);
}

}  // namespace tavrin::audio::graph
