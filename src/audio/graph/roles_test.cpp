/*
 * Checks role expansion on small JSON documents. Each document is read into a GraphSpec and
 * expanded, and the result is flattened into short strings so that a table can state the expected
 * roles and edges in one line. The flattening drops node data, ports and edge ids, so a separate
 * test looks at those on the expansion itself.
 */
#include "audio/graph/roles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::audio::graph {
namespace {

// A document that does not read is recorded as a failure with the reader's text, and the test goes
// on with an empty graph instead of dereferencing a missing one.
GraphSpec roles_doc(const char* text) {
  auto g = read_graph(json::Value::parse(text));
  EXPECT_TRUE(g) << (g ? "" : g.error());
  return g ? *g : GraphSpec{};
}

struct Expansion {
  std::vector<std::string> roles;  // "id:role"
  std::vector<std::string> edges;  // "source>target"
  friend bool operator==(const Expansion&, const Expansion&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show both sides of a failed
// comparison, with roles before the bar and edges after it.
void PrintTo(const Expansion& e, std::ostream* os) {
  for (const auto& r : e.roles) *os << r << ' ';
  *os << "| ";
  for (const auto& r : e.edges) *os << r << ' ';
}

// The strings are copied out, so the result does not depend on graph, unlike the role nodes it is
// made from.
Expansion expand(const GraphSpec& graph) {
  const ExpandedRoles x = expand_roles(graph);
  Expansion out;
  for (const RoleNode& r : x.roles) {
    const char* role = r.role == Role::Input ? "in" : r.role == Role::Output ? "out" : "fx";
    out.roles.push_back(r.id + ":" + role);
  }
  for (const EdgeSpec& e : x.edges) out.edges.push_back(e.source + ">" + e.target);
  return out;
}

TEST(ExpandRoles, SplitsCollaboratorsByTheirEdges) {
  struct Case {
    const char* name;
    const char* doc;
    Expansion expansion;
  };
  // The order of the expected strings matters, since the vectors are compared element by element.
  // In the case with both roles, g comes first as in the document, then c as output and c#recv as
  // input, and the self-edge e1 reads c#recv>c. In the last case "C" is not the collaborator "c",
  // so c gets no role and the edge keeps its source.
  const Case cases[] = {
      {"no edges: collaborators yield nothing",
       R"({"nodes": [{"id": "c", "kind": "webRtcCollaborator", "data": {}},
                     {"id": "m", "kind": "microphone", "data": {}}], "edges": []})",
       {{"m:in"}, {}}},
      {"only receives edges: output role",
       R"({"nodes": [{"id": "m", "kind": "microphone", "data": {}},
                     {"id": "c", "kind": "webRtcCollaborator", "data": {}}],
           "edges": [{"id": "e", "source": "m", "target": "c"}]})",
       {{"m:in", "c:out"}, {"m>c"}}},
      {"only sends: receiving role, edge re-pointed",
       R"({"nodes": [{"id": "c", "kind": "webRtcCollaborator", "data": {}},
                     {"id": "s", "kind": "speaker", "data": {}}],
           "edges": [{"id": "e", "source": "c", "target": "s", "sourceHandle": "peer:p1"}]})",
       {{"c#recv:in", "s:out"}, {"c#recv>s"}}},
      {"both roles, output first; a self-edge goes from receiving to sending role",
       R"({"nodes": [{"id": "g", "kind": "gain", "data": {}},
                     {"id": "c", "kind": "webRtcCollaborator", "data": {}}],
           "edges": [{"id": "e1", "source": "c", "target": "c"}, {"id": "e2", "source": "c", "target": "g"},
                     {"id": "e3", "source": "g", "target": "c"}]})",
       {{"g:fx", "c:out", "c#recv:in"}, {"c#recv>c", "c#recv>g", "g>c"}}},
      {"edges to absent nodes are copied as they are",
       R"({"nodes": [{"id": "c", "kind": "webRtcCollaborator", "data": {}}],
           "edges": [{"id": "e", "source": "c", "target": "nowhere"}, {"id": "f", "source": "x", "target": "y"}]})",
       {{"c#recv:in"}, {"c#recv>nowhere", "x>y"}}},
      {"ids compare exactly",
       R"({"nodes": [{"id": "c", "kind": "webRtcCollaborator", "data": {}}, {"id": "o", "kind": "speaker", "data": {}}],
           "edges": [{"id": "e", "source": "C", "target": "o"}]})",
       {{"o:out"}, {"C>o"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(expand(roles_doc(c.doc)), c.expansion) << c.name;
}

TEST(ExpandRoles, KeepsEdgeFieldsAndRefersToNodeData) {
  const GraphSpec g = roles_doc(R"({"nodes": [{"id": "c", "kind": "webRtcCollaborator", "data": {"opusBitrate": 1}},
                                        {"id": "k", "kind": "compressor", "data": [1]}],
                              "edges": [{"id": "e", "source": "c", "target": "k", "sourceHandle": "peer:a:2",
                                         "targetHandle": "sidechain"}]})");
  // The role nodes point into g, so g has to be a named variable that outlives x.
  const ExpandedRoles x = expand_roles(g);
  // Stops the test on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(x.roles.size(), 2u);
  // Compares addresses, not contents: a role node must refer to the document's own data, and an
  // equal copy would fail.
  EXPECT_EQ(x.roles[0].data, &g.nodes[0].data);
  EXPECT_EQ(x.roles[0].kind, NodeKind::WebRtcCollaborator);
  EXPECT_EQ(x.roles[1].data, &g.nodes[1].data);
  ASSERT_EQ(x.edges.size(), 1u);
  // Only the source differs from the document; the id, target and both handles come through
  // unchanged.
  EXPECT_EQ(x.edges[0], (EdgeSpec{"e", "c#recv", "k", "peer:a:2", "sidechain"}));
}

}  // namespace
}  // namespace tavrin::audio::graph
