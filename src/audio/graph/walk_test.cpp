/*
 * Builds small role graphs from id texts and runs the numbered walks over them. Each graph goes
 * through a RoleMap, which turns ids into numbers, then through an Adjacency made from the
 * numbered edges, and the walks see only those. The cycle check is held against fixed cases,
 * against a recursive walk over random graphs, and against a chain too deep for recursion. The
 * remaining tests pin the reachability sets and how shared ids and edge order come out.
 */
#include "audio/graph/walk.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/value.h"

namespace tavrin::audio::graph {
namespace {

// Owns the role nodes that a RoleMap points into, so a Graph has to outlive the map made from it.
struct Graph {
  std::vector<RoleNode> roles;
  std::vector<std::pair<std::string, std::string>> edges;
  // Turns the text edges into number pairs, keeping their order. The result of find is
  // dereferenced unchecked, so both ends of every edge must be the id of some role.
  std::vector<Adjacency::Edge> links(const RoleMap& map) const {
    std::vector<Adjacency::Edge> out;
    for (const auto& [from, to] : edges) out.emplace_back(*map.find(from), *map.find(to));
    return out;
  }
};

Graph graph_of(std::vector<std::string> ids, std::vector<std::pair<std::string, std::string>> edges) {
  // One value serves all nodes. They hold only its address, so it is static to outlive every graph
  // built here.
  static const json::Value data;
  Graph g;
  for (auto& id : ids) g.roles.push_back({std::move(id), &data, Role::Effect, NodeKind::Gain});
  g.edges = std::move(edges);
  return g;
}

// Runs the whole path from ids to verdict, folding success into a text so that a case can compare
// both outcomes as strings.
std::string check(const Graph& g) {
  const RoleMap map(g.roles);
  const Adjacency forward(map.size(), g.links(map), Adjacency::Direction::Forward);
  auto r = check_acyclic(map, forward);
  return r ? "<acyclic>" : r.error();
}

TEST(CheckAcyclic, NamesTheNodeMetAgainOnThePath) {
  struct Case {
    const char* name;
    Graph graph;
    const char* result;
  };
  // In the ring entered from outside, the walk goes in, y, z, x and meets y again, so y is named
  // although z and x lie on the same ring. With two cycles, a's edges are listed first but p comes
  // first among the roles. In the edge order case s leads to r before l, although l is the earlier
  // role.
  const Case cases[] = {
      {"self-loop", graph_of({"a", "g"}, {{"a", "g"}, {"g", "g"}}), "cycle detected at node g"},
      {"ring entered at its first role", graph_of({"x", "y", "z"}, {{"x", "y"}, {"y", "z"}, {"z", "x"}}),
       "cycle detected at node x"},
      {"ring entered from outside", graph_of({"in", "z", "y", "x"}, {{"in", "y"}, {"x", "y"}, {"y", "z"}, {"z", "x"}}),
       "cycle detected at node y"},
      {"two cycles: the first in role order wins",
       graph_of({"p", "q", "a", "b"}, {{"a", "b"}, {"b", "a"}, {"p", "q"}, {"q", "p"}}), "cycle detected at node p"},
      {"targets in edge order", graph_of({"s", "l", "r"}, {{"s", "r"}, {"s", "l"}, {"r", "r"}, {"l", "l"}}),
       "cycle detected at node r"},
      {"diamond is no cycle", graph_of({"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}),
       "<acyclic>"},
      {"no roles", graph_of({}, {}), "<acyclic>"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.graph), c.result) << c.name;
}

// The depth-first walk in its recursive form, as the oracle for the iterative one.
// The depth-first walk in its recursive form over ids and text-keyed lists, as the oracle for
// the iterative one.
using TextLists = std::unordered_map<std::string, std::vector<std::string>>;
// Marks are 0 for unvisited, 1 for on the current path and 2 for finished. The id met again is
// handed up unchanged through every caller, so the outermost call returns the role that closed the
// cycle.
std::optional<std::string> recursive_visit(const std::string& id, const TextLists& forward,
                                           std::unordered_map<std::string, int>& marks) {
  int& mark = marks[id];
  if (mark == 2) return std::nullopt;
  if (mark == 1) return id;
  mark = 1;
  if (auto it = forward.find(id); it != forward.end()) {
    for (const std::string& target : it->second) {
      if (auto cycle = recursive_visit(target, forward, marks)) return cycle;
    }
  }
  // Set only after every target came back without a cycle. A second path to this id, as in a
  // diamond, then returns at once instead of looking like a cycle.
  marks[id] = 2;
  return std::nullopt;
}

TEST(CheckAcyclic, NamesWhatTheRecursiveWalkNames) {
  // The fixed seed gives the same 300 graphs on every run, so a failing round number can be
  // reproduced.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    const int n = 2 + static_cast<int>(random() % 12);
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back("n" + std::to_string(random() % 100));  // repeats allowed
    std::vector<std::pair<std::string, std::string>> edges;
    const int m = static_cast<int>(random() % 20);
    for (int i = 0; i < m; ++i) {
      // Both ends are drawn from ids, which keeps the lookups in links valid. Self-loops and
      // repeated edges can occur.
      edges.emplace_back(ids[random() % ids.size()], ids[random() % ids.size()]);
    }
    const Graph g = graph_of(ids, edges);
    TextLists forward;
    // Keying by text merges the edges of roles that share an id, just as their shared number does
    // in RoleMap.
    for (const auto& [from, to] : edges) forward[from].push_back(to);
    std::unordered_map<std::string, int> marks;
    std::string expected = "<acyclic>";
    for (const RoleNode& role : g.roles) {
      // The marks carry over from one starting role to the next. A role already finished, or a
      // repeat of its id, is not walked again.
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
  for (int i = 0; i + 1 < n; ++i)
    edges.emplace_back(ids[static_cast<std::size_t>(i)], ids[static_cast<std::size_t>(i + 1)]);
  EXPECT_EQ(check(graph_of(ids, edges)), "<acyclic>");
  // The chain now closes on its second role, so g1 has to be named and not g0, where the walk
  // began.
  edges.emplace_back(ids.back(), ids[1]);
  EXPECT_EQ(check(graph_of(ids, edges)), "cycle detected at node g1");
}

TEST(Reachability, ForwardAndBackwardSets) {
  const Graph g = graph_of({"in", "a", "b", "out", "c"}, {{"in", "a"}, {"a", "out"}, {"b", "out"}, {"c", "b"}});
  const RoleMap map(g.roles);
  const auto links = g.links(map);
  const Adjacency forward(map.size(), links, Adjacency::Direction::Forward);
  const Adjacency backward(map.size(), links, Adjacency::Direction::Backward);
  const std::vector<RoleNumber> inputs = {*map.find("in")};
  const std::vector<RoleNumber> sinks = {*map.find("out")};
  // Positions follow role order: in, a, b, out, c. From in the walk reaches a and then out, while
  // b and c only lead towards out and stay false.
  EXPECT_EQ(bfs_forward(inputs, forward), (RoleSet{true, true, false, true, false}));
  // Here c is found in two steps, through b, so the walk has to go beyond the direct predecessors.
  EXPECT_EQ(bfs_backward_pred(sinks, backward), (RoleSet{true, true, true, true, true}));
}

TEST(RoleMapAndAdjacency, LaterRoleNamesASharedIdAndListsKeepEdgeOrder) {
  const Graph g = graph_of({"a", "b", "a"}, {{"a", "b"}, {"b", "a"}, {"a", "a"}});
  const RoleMap map(g.roles);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(&map.node(*map.find("a")), &g.roles[2]);
  // The third role gets number 0 again, so there are three entries but only two numbers.
  EXPECT_EQ(std::vector<RoleNumber>(map.in_role_order().begin(), map.in_role_order().end()),
            (std::vector<RoleNumber>{0, 1, 0}));
  EXPECT_FALSE(map.find("c"));
  const Adjacency forward(map.size(), g.links(map), Adjacency::Direction::Forward);
  EXPECT_EQ(std::vector<RoleNumber>(forward[0].begin(), forward[0].end()), (std::vector<RoleNumber>{1, 0}));
  const Adjacency backward(map.size(), g.links(map), Adjacency::Direction::Backward);
  // The edges into a come from b and then from a itself. The self-edge therefore shows up in the
  // backward list as well as the forward one.
  EXPECT_EQ(std::vector<RoleNumber>(backward[0].begin(), backward[0].end()), (std::vector<RoleNumber>{1, 0}));
}

}  // namespace
}  // namespace tavrin::audio::graph
