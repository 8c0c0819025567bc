#include "audio/graph/walk.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tavrin::audio::graph {
namespace {

struct Graph {
  std::vector<RoleNode> roles;
  std::vector<std::pair<std::string, std::string>> edges;
  Adjacency forward() const {
    Adjacency out;
    for (const auto& [from, to] : edges) out[from].push_back(to);
    return out;
  }
};

Graph graph_of(std::vector<std::string> ids, std::vector<std::pair<std::string, std::string>> edges) {
  static const json::Value data;
  Graph g;
  for (auto& id : ids) g.roles.push_back({std::move(id), &data, Role::Effect, NodeKind::Gain});
  g.edges = std::move(edges);
  return g;
}

std::string check(const Graph& g) {
  const Adjacency forward = g.forward();
  auto r = check_acyclic(g.roles, forward);
  return r ? "<acyclic>" : r.error();
}

TEST(CheckAcyclic, NamesTheNodeMetAgainOnThePath) {
  struct Case {
    const char* name;
    Graph graph;
    const char* result;
  };
  const Case cases[] = {
      {"self-loop", graph_of({"a", "g"}, {{"a", "g"}, {"g", "g"}}), "cycle detected at node g"},
      {"ring entered at its first role", graph_of({"x", "y", "z"}, {{"x", "y"}, {"y", "z"}, {"z", "x"}}),
       "cycle detected at node x"},
      {"ring entered from outside", graph_of({"in", "z", "y", "x"}, {{"in", "y"}, {"x", "y"}, {"y", "z"}, {"z", "x"}}),
       "cycle detected at node y"},
      {"two cycles: the first in role order wins", graph_of({"p", "q", "a", "b"}, {{"a", "b"}, {"b", "a"}, {"p", "q"},
                                                                                  {"q", "p"}}),
       "cycle detected at node p"},
      {"targets in edge order", graph_of({"s", "l", "r"}, {{"s", "r"}, {"s", "l"}, {"r", "r"}, {"l", "l"}}),
       "cycle detected at node r"},
      {"diamond is no cycle", graph_of({"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}),
       "<acyclic>"},
      {"no roles", graph_of({}, {}), "<acyclic>"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.graph), c.result) << c.name;
}

// The depth-first walk in its recursive form, as the oracle for the iterative one.
std::optional<std::string> recursive_visit(const std::string& id, const Adjacency& forward,
                                           std::unordered_map<std::string, int>& marks) {
  int& mark = marks[id];
  if (mark == 2) return std::nullopt;
  if (mark == 1) return id;
  mark = 1;
  if (auto it = forward.find(id); it != forward.end()) {
    for (std::string_view target : it->second) {
      if (auto cycle = recursive_visit(std::string(target), forward, marks)) return cycle;
    }
  }
  marks[id] = 2;
  return std::nullopt;
}

TEST(CheckAcyclic, NamesWhatTheRecursiveWalkNames) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    const int n = 2 + static_cast<int>(random() % 12);
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back("n" + std::to_string(random() % 100));  // repeats allowed
    std::vector<std::pair<std::string, std::string>> edges;
    const int m = static_cast<int>(random() % 20);
    for (int i = 0; i < m; ++i) {
      edges.emplace_back(ids[random() % ids.size()], ids[random() % ids.size()]);
    }
    const Graph g = graph_of(ids, edges);
    const Adjacency forward = g.forward();
    std::unordered_map<std::string, int> marks;
    std::string expected = "<acyclic>";
    for (const RoleNode& role : g.roles) {
      if (marks[role.id] != 0) continue;
      if (auto cycle = recursive_visit(role.id, forward, marks)) {
        expected = "cycle detected at node " + *cycle;
        break;
      }
    }
    EXPECT_EQ(check(g), expected) << "round " << round;
  }
}

TEST(CheckAcyclic, DeepChainsNeedNoDeepStack) {
  constexpr int n = 100'000;
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::string>> edges;
  for (int i = 0; i < n; ++i) ids.push_back("g" + std::to_string(i));
  for (int i = 0; i + 1 < n; ++i) edges.emplace_back(ids[static_cast<std::size_t>(i)], ids[static_cast<std::size_t>(i + 1)]);
  EXPECT_EQ(check(graph_of(ids, edges)), "<acyclic>");
  edges.emplace_back(ids.back(), ids[1]);
  EXPECT_EQ(check(graph_of(ids, edges)), "cycle detected at node g1");
}

TEST(Reachability, ForwardAndBackwardSets) {
  const Graph g = graph_of({"in", "a", "b", "out", "c"}, {{"in", "a"}, {"a", "out"}, {"b", "out"}, {"c", "b"}});
  Adjacency forward = g.forward();
  Adjacency backward;
  for (const auto& [from, to] : g.edges) backward[to].push_back(from);
  const std::vector<std::string_view> inputs = {"in"};
  const std::vector<std::string_view> sinks = {"out"};
  EXPECT_EQ(bfs_forward(inputs, forward), (RoleSet{"in", "a", "out"}));
  EXPECT_EQ(bfs_backward_pred(sinks, backward), (RoleSet{"out", "a", "b", "in", "c"}));
}

}  // namespace
}  // namespace tavrin::audio::graph
