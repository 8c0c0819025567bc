/*
 * Numbers the roles of a graph, packs its edges into adjacency lists, and uses those to find a
 * cycle or the roles reachable from given starts. The numbers from a RoleMap index the lists, the
 * marks and the result sets, so they must belong to the same map. Both walks keep their pending
 * work in vectors, so a deep graph uses heap memory instead of call stack.
 */
#include "audio/graph/walk.h"

#include <fmt/format.h>

#include <cstddef>

namespace tavrin::audio::graph {

namespace {

// A role is marked when queued, not when taken out, so repeated starts and cycles cannot queue it
// twice.
RoleSet reach(std::span<const RoleNumber> starts, const Adjacency& adjacency) {
  RoleSet seen(adjacency.size(), false);
  std::vector<RoleNumber> queue;
  queue.reserve(adjacency.size());
  for (RoleNumber start : starts) {
    if (!seen[start]) queue.push_back(start);
    seen[start] = true;
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    for (RoleNumber next : adjacency[queue[head]]) {
      if (!seen[next]) {
        seen[next] = true;
        queue.push_back(next);
      }
    }
  }
  return seen;
}

}  // namespace

// A repeated id keeps its first number, but the later role replaces the stored pointer. The
// pointers lead into the caller's span, which must outlive the map.
RoleMap::RoleMap(std::span<const RoleNode> roles) {
  numbers_.reserve(roles.size());
  of_role_.reserve(roles.size());
  for (const RoleNode& role : roles) {
    const auto [it, added] = numbers_.try_emplace(role.id, static_cast<RoleNumber>(nodes_.size()));
    if (added) {
      nodes_.push_back(&role);
    } else {
      nodes_[it->second] = &role;
    }
    of_role_.push_back(it->second);
  }
}

std::optional<RoleNumber> RoleMap::find(std::string_view id) const {
  const auto it = numbers_.find(id);
  if (it == numbers_.end()) return std::nullopt;
  return it->second;
}

Adjacency::Adjacency(std::size_t roles, std::span<const Edge> edges, Direction direction)
    : offsets_(roles + 1, 0), ends_(edges.size()) {
  const bool forward = direction == Direction::Forward;
  // Counts go one place up so that the running sum turns them into start offsets. Edges 0-1, 0-2
  // and 1-2 give 0, 2, 1, 0 and then 0, 2, 3, 3.
  for (const auto& [from, to] : edges) ++offsets_[(forward ? from : to) + 1];
  for (std::size_t r = 0; r < roles; ++r) offsets_[r + 1] += offsets_[r];
  std::vector<std::size_t> fill(offsets_.begin(), offsets_.end() - 1);
  for (const auto& [from, to] : edges) ends_[fill[forward ? from : to]++] = forward ? to : from;
}

std::expected<void, RoleNumber> check_acyclic::visit(RoleNumber role, const Adjacency& forward,
                                                     std::vector<Mark>& marks) {
  if (marks[role] == Mark::Done) return {};
  if (marks[role] == Mark::InProgress) return std::unexpected(role);

  // The explicit form of: mark InProgress, visit each target in edge order, mark Done.
  struct Frame {
    RoleNumber role;
    std::size_t next;
  };
  std::vector<Frame> path;
  marks[role] = Mark::InProgress;
  path.push_back({role, 0});
  while (!path.empty()) {
    Frame& top = path.back();
    const std::span<const RoleNumber> targets = forward[top.role];
    if (top.next == targets.size()) {
      marks[top.role] = Mark::Done;
      path.pop_back();
      continue;
    }
    // The position advances before the push below, which may reallocate path and invalidate top.
    const RoleNumber target = targets[top.next++];
    if (marks[target] == Mark::Done) continue;
    if (marks[target] == Mark::InProgress) return std::unexpected(target);
    marks[target] = Mark::InProgress;
    path.push_back({target, 0});
  }
  return {};
}

std::expected<void, std::string> check_acyclic(const RoleMap& roles, const Adjacency& forward) {
  std::vector<check_acyclic::Mark> marks(roles.size(), check_acyclic::Mark::Unvisited);
  for (RoleNumber role : roles.in_role_order()) {
    if (marks[role] != check_acyclic::Mark::Unvisited) continue;
    if (auto r = check_acyclic::visit(role, forward, marks); !r) {
      return std::unexpected(fmt::format("cycle detected at node {}", roles.node(r.error()).id));
    }
  }
  return {};
}

RoleSet bfs_forward(std::span<const RoleNumber> starts, const Adjacency& forward) { return reach(starts, forward); }

RoleSet bfs_backward_pred(std::span<const RoleNumber> starts, const Adjacency& backward) {
  return reach(starts, backward);
}

}  // namespace tavrin::audio::graph
