/*
 * Splits each collaborator node into the roles its edges call for and re-points the edges to
 * match. Collaborator ids and the edges touching them are collected first, because a node's roles
 * cannot be known until every edge has been seen. Roles are then made in document order, and the
 * edges are copied last.
 */
#include "audio/graph/roles.h"

#include <string>
#include <unordered_set>

namespace tavrin::audio::graph {

ExpandedRoles expand_roles(const GraphSpec& graph) {
  // These sets hold views into the strings of graph, which stays unchanged throughout the call.
  std::unordered_set<std::string_view> collaborators;
  for (const NodeSpec& node : graph.nodes) {
    if (node.kind == NodeKind::WebRtcCollaborator) collaborators.insert(node.id);
  }
  // Which ids any edge enters or leaves, so that each collaborator asks once rather than
  // scanning the edges.
  std::unordered_set<std::string_view> entered;
  std::unordered_set<std::string_view> left;
  if (!collaborators.empty()) {
    for (const EdgeSpec& edge : graph.edges) {
      if (collaborators.contains(edge.target)) entered.insert(edge.target);
      if (collaborators.contains(edge.source)) left.insert(edge.source);
    }
  }

  ExpandedRoles out;
  // An upper bound: one role per node, plus a second for each collaborator.
  out.roles.reserve(graph.nodes.size() + collaborators.size());
  for (const NodeSpec& node : graph.nodes) {
    // Collaborators must not reach role_of, which aborts for them.
    if (node.kind != NodeKind::WebRtcCollaborator) {
      out.roles.push_back({node.id, &node.data, role_of(node.kind), node.kind});
      continue;
    }
    if (entered.contains(node.id)) out.roles.push_back({node.id, &node.data, Role::Output, node.kind});
    if (left.contains(node.id)) {
      out.roles.push_back({node.id + std::string(RECV_SUFFIX), &node.data, Role::Input, node.kind});
    }
  }

  out.edges.reserve(graph.edges.size());
  for (const EdgeSpec& edge : graph.edges) {
    EdgeSpec& copy = out.edges.emplace_back(edge);
    // The target stays as it is, because the output role keeps the plain id: an edge from c to c
    // becomes c#recv to c.
    if (collaborators.contains(edge.source)) copy.source += RECV_SUFFIX;
  }
  return out;
}

}  // namespace tavrin::audio::graph
