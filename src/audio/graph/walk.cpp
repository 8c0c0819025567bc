#include "audio/graph/walk.h"

#include <fmt/format.h>

#include <cstddef>

namespace tavrin::audio::graph {

namespace {

const std::vector<std::string_view>& targets_of(const Adjacency& adjacency, std::string_view id) {
  static const std::vector<std::string_view> none;
  const auto it = adjacency.find(id);
  return it == adjacency.end() ? none : it->second;
}

RoleSet reach(std::span<const std::string_view> starts, const Adjacency& adjacency) {
  RoleSet seen;
  std::vector<std::string_view> queue(starts.begin(), starts.end());
  for (std::string_view id : starts) seen.insert(id);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    for (std::string_view next : targets_of(adjacency, queue[head])) {
      if (seen.insert(next).second) queue.push_back(next);
    }
  }
  return seen;
}

std::string cycle_at(std::string_view id) { return fmt::format("cycle detected at node {}", id); }

}  // namespace

std::expected<void, std::string> check_acyclic::visit(std::string_view id, const Adjacency& forward,
                                                       Marks& marks) {
  Mark& mark = marks[id];
  if (mark == Mark::Done) return {};
  if (mark == Mark::InProgress) return std::unexpected(cycle_at(id));

  // The explicit form of: mark InProgress, visit each target in edge order, mark Done.
  struct Frame {
    std::string_view id;
    const std::vector<std::string_view>* targets;
    std::size_t next;
  };
  std::vector<Frame> path;
  mark = Mark::InProgress;
  path.push_back({id, &targets_of(forward, id), 0});
  while (!path.empty()) {
    Frame& top = path.back();
    if (top.next == top.targets->size()) {
      marks[top.id] = Mark::Done;
      path.pop_back();
      continue;
    }
    const std::string_view target = (*top.targets)[top.next++];
    Mark& target_mark = marks[target];
    if (target_mark == Mark::Done) continue;
    if (target_mark == Mark::InProgress) return std::unexpected(cycle_at(target));
    target_mark = Mark::InProgress;
    path.push_back({target, &targets_of(forward, target), 0});
  }
  return {};
}

std::expected<void, std::string> check_acyclic(std::span<const RoleNode> roles, const Adjacency& forward) {
  check_acyclic::Marks marks;
  marks.reserve(roles.size());
  for (const RoleNode& role : roles) marks.emplace(role.id, check_acyclic::Mark::Unvisited);
  for (const RoleNode& role : roles) {
    if (marks[role.id] != check_acyclic::Mark::Unvisited) continue;
    if (auto r = check_acyclic::visit(role.id, forward, marks); !r) return r;
  }
  return {};
}

RoleSet bfs_forward(std::span<const std::string_view> starts, const Adjacency& forward) {
  return reach(starts, forward);
}

RoleSet bfs_backward_pred(std::span<const std::string_view> starts, const Adjacency& backward) {
  return reach(starts, backward);
}

}  // namespace tavrin::audio::graph
