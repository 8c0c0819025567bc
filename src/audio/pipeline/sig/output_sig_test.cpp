/*
 * Checks signatures on one small graph with two speakers, a meter and a sidechain. The tests cover
 * which nodes and edges a signature holds, that reordering the graph's lists leaves it equal, and
 * which edits change it for one speaker but not the other. The last test needs no graph and pins
 * down the ordering of edges that the sorting relies on.
 */
#include "audio/pipeline/sig/output_sig.h"

#include "tests/support/dag_test_graph.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavrin::audio::pipeline::sig {
namespace {

using testing::make_graph;

// Drops the specs, so a test can compare membership and order by id alone.
std::vector<std::string> ids_of(const auto& list) {
  std::vector<std::string> out;
  for (const auto& [id, spec] : list) out.push_back(id);
  return out;
}

// Two speakers: spk_a behind its own gain, spk_b behind another; both behind a shared gain;
// a meter off the shared gain; a sidechain into g_a.
graph::ValidGraph two_outputs() {
  // The edit cases further down index into these lists: effects[0] is shared, effects[1] is g_a,
  // inputs[1] is mic2, outputs[0] is spk_a and edges[2] is shared->g_b. Reordering entries here
  // would make those cases edit something else.
  return make_graph({"mic", "mic2", "shared", "g_a", "g_b", "meter1", "spk_a", "spk_b"},
                    {{"mic", "shared"},
                     {"shared", "g_a", "st1"},
                     {"shared", "g_b"},
                     {"mic2", "g_a", std::nullopt, "sidechain"},
                     {"g_a", "spk_a"},
                     {"g_b", "spk_b"},
                     {"shared", "meter1"}});
}

TEST(OutputSig, CollectsTheReachSortedByIdAndTuple) {
  const OutputSig sig = compute_output_sig(two_outputs(), "spk_a");
  // Asserted rather than expected, because the next check dereferences it.
  ASSERT_TRUE(sig.output);
  EXPECT_EQ(*sig.output, graph::OutputSpec{graph::OutputSpec::Speaker{"out-spk_a"}});
  EXPECT_EQ(ids_of(sig.inputs), (std::vector<std::string>{"mic", "mic2"}));
  // The graph lists shared before g_a, so this order shows the sort at work.
  EXPECT_EQ(ids_of(sig.effects), (std::vector<std::string>{"g_a", "shared"}));
  // Edges out of the reach (into g_b or meter1) are not part of it.
  EXPECT_EQ(sig.edges, (std::vector<SigEdge>{
                           {"g_a", "spk_a", std::nullopt, std::nullopt, graph::EdgeKind::Normal},
                           {"mic", "shared", std::nullopt, std::nullopt, graph::EdgeKind::Normal},
                           {"mic2", "g_a", std::nullopt, "sidechain", graph::EdgeKind::Sidechain},
                           {"shared", "g_a", "st1", std::nullopt, graph::EdgeKind::Normal},
                       }));
}

TEST(OutputSig, MonitorAndUnknownIdsHaveNoOutput) {
  const OutputSig monitor = compute_output_sig(two_outputs(), "__monitor__");
  EXPECT_FALSE(monitor.output);
  // mic2 is missing because it feeds only g_a, which does not lead to the meter.
  EXPECT_EQ(ids_of(monitor.inputs), (std::vector<std::string>{"mic"}));
  EXPECT_EQ(ids_of(monitor.effects), (std::vector<std::string>{"meter1", "shared"}));
  EXPECT_EQ(monitor.edges, (std::vector<SigEdge>{{"mic", "shared"}, {"shared", "meter1"}}));

  const OutputSig unknown = compute_output_sig(two_outputs(), "g_b");  // not an output: its reach only
  EXPECT_FALSE(unknown.output);
  EXPECT_EQ(ids_of(unknown.effects), (std::vector<std::string>{"shared"}));
  EXPECT_EQ(unknown.edges, (std::vector<SigEdge>{{"mic", "shared"}, {"shared", "g_b"}}));

  // Nothing reaches an id the graph does not know, so the lists stay empty as in a default
  // signature.
  EXPECT_EQ(compute_output_sig(two_outputs(), "nowhere"), OutputSig{});
}

TEST(OutputSig, DocumentOrderDoesNotMatter) {
  const graph::ValidGraph g = two_outputs();
  graph::ValidGraph shuffled = g;
  std::reverse(shuffled.inputs.begin(), shuffled.inputs.end());
  std::reverse(shuffled.outputs.begin(), shuffled.outputs.end());
  // Moves the first two effects to the end: shared, g_a, g_b, meter1 becomes g_b, meter1, shared,
  // g_a.
  std::rotate(shuffled.effects.begin(), shuffled.effects.begin() + 2, shuffled.effects.end());
  std::reverse(shuffled.edges.begin(), shuffled.edges.end());
  for (const char* id : {"spk_a", "spk_b", "__monitor__"}) {
    EXPECT_EQ(compute_output_sig(g, id), compute_output_sig(shuffled, id)) << id;
  }
}

TEST(OutputSig, OnlyEditsInsideAnOutputsReachChangeItsSignature) {
  const graph::ValidGraph base = two_outputs();
  struct Case {
    const char* name;
    void (*edit)(graph::ValidGraph&);
    bool a_changes;
    bool b_changes;
  };
  // An input's volume changes neither signature because only its id and spec are copied. The added
  // mic9 has no edge, so no output reaches it. Shared gain lies on both paths and changes both.
  const Case cases[] = {
      {"gain feeding only A",
       [](graph::ValidGraph& g) { g.effects[1].spec = testing::gain(-6.0f); }, true, false},
      {"shared gain", [](graph::ValidGraph& g) { g.effects[0].spec = testing::gain(3.0f); }, true, true},
      {"an unconnected input",
       [](graph::ValidGraph& g) { g.inputs.push_back({"mic9", {graph::InputSpec::Microphone{"x"}}}); }, false, false},
      {"an input's volume", [](graph::ValidGraph& g) { g.inputs[0].volume = 0.5f; }, false, false},
      {"A's device", [](graph::ValidGraph& g) { g.outputs[0].spec = {graph::OutputSpec::Speaker{"other"}}; }, true,
       false},
      {"the sidechain's input", [](graph::ValidGraph& g) { g.inputs[1].spec = {graph::InputSpec::Microphone{"y"}}; },
       true, false},
      {"a port on the edge into g_b", [](graph::ValidGraph& g) { g.edges[2].from_port = "ch1"; }, false, true},
  };
  for (const Case& c : cases) {
    graph::ValidGraph edited = base;
    c.edit(edited);
    // Comparing the inequality with the expected flag checks both directions: an edit inside the
    // reach must change the signature, and one outside must leave it equal.
    EXPECT_EQ(compute_output_sig(edited, "spk_a") != compute_output_sig(base, "spk_a"), c.a_changes) << c.name;
    EXPECT_EQ(compute_output_sig(edited, "spk_b") != compute_output_sig(base, "spk_b"), c.b_changes) << c.name;
  }
}

TEST(OutputSig, EdgeOrder) {
  using K = graph::EdgeKind;
  struct Case {
    SigEdge lesser;
    SigEdge greater;
  };
  // Fields decide in declaration order, so in the last pair "b" before "c" settles it and the
  // ports and kind are not looked at. In the byte case 0xC3 is 195 unsigned, above 'z' at 122;
  // compared as signed chars it would come first.
  const Case cases[] = {
      {{"a", "b"}, {"a", "b", "ch1"}},                                       // absent port first
      {{"a", "b", std::nullopt, std::nullopt}, {"a", "b", std::nullopt, ""}},  // even before an empty one
      {{"a", "b", "ch1", "x", K::Normal}, {"a", "b", "ch1", "x", K::Sidechain}},
      {{"a", "b"}, {"ab", "a"}},                  // a prefix first
      {{"z", "b"}, {"\xc3\xa9", "b"}},            // unsigned bytes: é after z
      {{"a", "b", "st1", std::nullopt}, {"a", "b", "st2", std::nullopt}},
      {{"a", "b", std::nullopt, "sidechain", K::Sidechain}, {"a", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_LT(c.lesser, c.greater) << c.lesser.from << "->" << c.lesser.to;
    // Also rules out an ordering that calls both sides less than each other.
    EXPECT_FALSE(c.greater < c.lesser);
  }
}

}  // namespace
}  // namespace tavrin::audio::pipeline::sig
