/*
 * Turns raw node data into the variant alternative whose index equals its NodeKind, and back to
 * JSON. The order of NodeData's alternatives must therefore match the enumerators.
 */
#include "audio/graph/node_data.h"

#include <array>
#include <utility>

#include "json/write.h"

namespace tavrin::audio::graph {

namespace {

template <std::size_t I>
json::Result<NodeData> read_as(const json::Value& data) {
  auto r = json::read<std::variant_alternative_t<I, NodeData>>(data);
  if (!r) return std::unexpected(std::move(r.error()));
  // Chosen by index, not by type, so the alternative stays tied to the kind.
  return NodeData(std::in_place_index<I>, std::move(*r));
}

template <std::size_t... I>
constexpr auto readers(std::index_sequence<I...>) {
  using Reader = json::Result<NodeData> (*)(const json::Value&);
  return std::array<Reader, sizeof...(I)>{&read_as<I>...};
}

}  // namespace

json::Result<NodeData> read_node_data(NodeKind kind, const json::Value& data) {
  static constexpr auto table = readers(std::make_index_sequence<NODE_KIND_COUNT>{});
  // at() throws std::out_of_range for a kind beyond the table.
  return table.at(static_cast<std::size_t>(kind))(data);
}

// The kind is not added to the result; reading it back needs the kind from elsewhere.
json::Value write_node_data(const NodeData& data) {
  return std::visit([](const auto& record) { return json::write(record); }, data);
}

}  // namespace tavrin::audio::graph
