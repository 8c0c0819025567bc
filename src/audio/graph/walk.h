#pragma once

// Walks over the role graph that validation builds: the cycle check and the two reachability
// sets. Role ids are numbered once (RoleMap) so that the walks index arrays instead of hashing
// texts; the numbers and lists refer to the role list, which must outlive them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audio/graph/valid_graph.h"

namespace tavrin::audio::graph {

using RoleNumber = std::uint32_t;

// Role id to role node. Ids are not checked for uniqueness: roles that share an id share one
// number, and the later role in role order is the one the number names.
class RoleMap {
 public:
  explicit RoleMap(std::span<const RoleNode> roles);

  std::optional<RoleNumber> find(std::string_view id) const;
  const RoleNode& node(RoleNumber number) const { return *nodes_[number]; }
  // The number of each role, in role order.
  std::span<const RoleNumber> in_role_order() const { return of_role_; }
  std::size_t size() const { return nodes_.size(); }

 private:
  std::unordered_map<std::string_view, RoleNumber> numbers_;
  std::vector<const RoleNode*> nodes_;  // by number
  std::vector<RoleNumber> of_role_;
};

// Role to the roles at the other end of its edges, in edge order.
class Adjacency {
 public:
  using Edge = std::pair<RoleNumber, RoleNumber>;  // from, to

  enum class Direction : std::uint8_t { Forward, Backward };
  Adjacency(std::size_t roles, std::span<const Edge> edges, Direction direction);

  std::span<const RoleNumber> operator[](RoleNumber role) const {
    return std::span(ends_).subspan(offsets_[role], offsets_[role + 1] - offsets_[role]);
  }
  std::size_t size() const { return offsets_.size() - 1; }

 private:
  std::vector<std::size_t> offsets_;  // role r's list is ends_[offsets_[r], offsets_[r + 1])
  std::vector<RoleNumber> ends_;
};

// By role number.
using RoleSet = std::vector<bool>;

// The parts of the cycle check, named check_acyclic::Mark and check_acyclic::visit beside the
// function check_acyclic itself (a class and a function may share a name; `::` finds the class).
struct check_acyclic {
  enum class Mark : std::uint8_t {
    Unvisited,
    InProgress,  // on the current depth-first path
    Done,        // it and everything it reaches are free of cycles
  };

  // The depth-first walk from one role, targets in edge order. Fails with the first role met
  // again while still on the current path. Iterative: its depth is bounded by memory, not by the
  // stack.
  static std::expected<void, RoleNumber> visit(RoleNumber role, const Adjacency& forward, std::vector<Mark>& marks);
};

// Succeeds when no edge path returns to where it started; otherwise "cycle detected at node {}"
// naming the role that visit reports for the first cycle met with the roles taken in role order.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"  // the function hides the class's constructor, never used
std::expected<void, std::string> check_acyclic(const RoleMap& roles, const Adjacency& forward);
#pragma GCC diagnostic pop

// The starts and every role reachable from one of them along forward lists.
RoleSet bfs_forward(std::span<const RoleNumber> starts, const Adjacency& forward);

// The starts and every role from which one of them is reachable, walking backward lists.
RoleSet bfs_backward_pred(std::span<const RoleNumber> starts, const Adjacency& backward);

}  // namespace tavrin::audio::graph
