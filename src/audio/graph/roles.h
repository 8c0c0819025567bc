#pragma once

// Role expansion: the document's nodes as the role nodes validation works on. A collaborator
// node is both a source and a sink, so it becomes an output role (its own id) for the edges that
// enter it and a receiving input role ("{id}#recv") for the edges that leave it.

#include <string_view>
#include <vector>

#include "audio/graph/graph_spec.h"
#include "audio/graph/valid_graph.h"

namespace tavrin::audio::graph {

inline constexpr std::string_view RECV_SUFFIX = "#recv";

struct ExpandedRoles {
  std::vector<RoleNode> roles;  // role order: document order, a collaborator's output role first
  // One per document edge, in order; a source that is a collaborator node reads "{id}#recv".
  std::vector<EdgeSpec> edges;
};

// Never fails: edges naming absent nodes are copied as they are, for validation to refuse. The
// role nodes refer to the document's data.
ExpandedRoles expand_roles(const GraphSpec& graph);

}  // namespace tavrin::audio::graph
