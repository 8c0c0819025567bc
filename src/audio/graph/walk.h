#pragma once

// Walks over the role graph that validation builds: the cycle check and the two reachability
// sets. Adjacency lists hold role ids as views into the role list and the re-targeted edges,
// which must outlive them.

#include "audio/graph/valid_graph.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavrin::audio::graph {

// Role id to the role ids at the other end of its edges, in edge order.
using Adjacency = std::unordered_map<std::string_view, std::vector<std::string_view>>;
using RoleSet = std::unordered_set<std::string_view>;

// The parts of the cycle check, named check_acyclic::Mark and check_acyclic::visit beside the
// function check_acyclic itself (a class and a function may share a name; `::` finds the class).
struct check_acyclic {
  enum class Mark : std::uint8_t {
    Unvisited,
    InProgress,  // on the current depth-first path
    Done,        // it and everything it reaches are free of cycles
  };
  using Marks = std::unordered_map<std::string_view, Mark>;

  // The walk from one role, targets in edge order. Fails with "cycle detected at node {}" naming
  // the first role met again while still on the current path. Iterative: its depth is bounded
  // by memory, not by the stack.
  static std::expected<void, std::string> visit(std::string_view id, const Adjacency& forward, Marks& marks);
};

// Succeeds when no edge path returns to where it started; otherwise the message of visit for the
// first cycle the walk reaches with the roles taken in role order.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"  // the function hides the class's constructor, never used
std::expected<void, std::string> check_acyclic(std::span<const RoleNode> roles, const Adjacency& forward);
#pragma GCC diagnostic pop

// The starts and every role reachable from one of them along forward lists.
RoleSet bfs_forward(std::span<const std::string_view> starts, const Adjacency& forward);

// The starts and every role from which one of them is reachable, walking backward lists.
RoleSet bfs_backward_pred(std::span<const std::string_view> starts, const Adjacency& backward);

}  // namespace tavrin::audio::graph
