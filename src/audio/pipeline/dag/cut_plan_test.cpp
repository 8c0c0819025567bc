/*
 * Checks planned owners, cuts and participants on small graphs written as node and edge lists. The
 * table test runs plan_cuts on each graph, with or without the monitor, and compares whole maps,
 * so an unexpected owner or cut fails as surely as a missing one. A second test calls participants
 * on a plan built by hand.
 */
#include "audio/pipeline/dag/cut_plan.h"

#include "tests/support/dag_test_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace tavrin::audio::pipeline::dag {
namespace {

using testing::make_graph;
using testing::TestEdge;

// Expected results are given in full: an effect that should stay unowned, such as meter1 without
// the monitor, is simply absent from `owners`.
struct CutCase {
  const char* name;
  graph::ValidGraph graph;
  bool with_monitor;
  std::map<std::string, std::string> owners;
  std::map<std::string, std::vector<std::string>> cuts;
  std::vector<std::string> participants;  // sorted
};

TEST(CutPlan, Table) {
  // In the first case spk1 walks back from b to a and owns both; spk2 takes c, meets b already
  // owned and stops there, so b is cut and a, further upstream, is not. In the second the edges
  // name spk3 first, yet the cut list follows the order of the outputs.
  const CutCase cases[] = {
      {"a shared chain is cut at the last shared effect",
       make_graph({"mic", "a", "b", "c", "spk1", "spk2"},
                  {{"mic", "a"}, {"a", "b"}, {"b", "spk1"}, {"b", "c"}, {"c", "spk2"}}),
       false,
       {{"a", "spk1"}, {"b", "spk1"}, {"c", "spk2"}},
       {{"b", {"spk2"}}},
       {"spk1", "spk2"}},
      {"later outputs are listed in output order",
       make_graph({"mic", "a", "spk1", "spk2", "spk3"}, {{"mic", "a"}, {"a", "spk3"}, {"a", "spk1"}, {"a", "spk2"}}),
       false,
       {{"a", "spk1"}},
       {{"a", {"spk2", "spk3"}}},
       {"spk1", "spk2", "spk3"}},
      {"two paths from one owned effect list the output once",
       make_graph({"mic", "a", "b", "c", "spk1", "spk2"},
                  {{"mic", "a"}, {"a", "spk1"}, {"a", "b"}, {"a", "c"}, {"b", "spk2"}, {"c", "spk2"}}),
       false,
       {{"a", "spk1"}, {"b", "spk2"}, {"c", "spk2"}},
       {{"a", {"spk2"}}},
       {"spk1", "spk2"}},
      {"outputs fed straight from an input share nothing",
       make_graph({"mic", "spk1", "spk2"}, {{"mic", "spk1"}, {"mic", "spk2"}}),
       true,
       {},
       {},
       {}},
      {"a meter hanging off an input belongs to the monitor",
       make_graph({"mic", "g1", "meter1", "spk"}, {{"mic", "g1"}, {"g1", "spk"}, {"mic", "meter1"}}),
       true,
       {{"g1", "spk"}, {"meter1", "__monitor__"}},
       {},
       {}},
      {"a meter on an output's path is cut for the monitor",
       make_graph({"mic", "meter1", "spk"}, {{"mic", "meter1"}, {"meter1", "spk"}}),
       true,
       {{"meter1", "spk"}},
       {{"meter1", {"__monitor__"}}},
       {"__monitor__", "spk"}},
      {"without the monitor a meter off every path stays unowned",
       make_graph({"mic", "g1", "meter1", "spk"}, {{"mic", "g1"}, {"g1", "spk"}, {"g1", "meter1"}}),
       false,
       {{"g1", "spk"}},
       {},
       {}},
      {"the monitor reads an owned effect through one cut",
       make_graph({"mic", "g1", "meter1", "meter2", "spk"},
                  {{"mic", "g1"}, {"g1", "spk"}, {"g1", "meter1"}, {"g1", "meter2"}}),
       true,
       {{"g1", "spk"}, {"meter1", "__monitor__"}, {"meter2", "__monitor__"}},
       {{"g1", {"__monitor__"}}},
       {"__monitor__", "spk"}},
  };
  for (const CutCase& c : cases) {
    const CutPlan plan = plan_cuts(c.graph, c.with_monitor ? std::optional<std::string_view>(MONITOR_ID) : std::nullopt);
    // Copied into ordered maps to match the type of the expected ones; the order inside each cut
    // list still counts.
    const std::map<std::string, std::string> owners(plan.owners.begin(), plan.owners.end());
    EXPECT_EQ(owners, c.owners) << c.name;
    EXPECT_EQ((std::map<std::string, std::vector<std::string>>(plan.cuts.begin(), plan.cuts.end())), c.cuts) << c.name;
    const IdSet participants = plan.participants();
    // Sorted because the expected list is, whatever order the set yields.
    std::vector<std::string> sorted(participants.begin(), participants.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.participants) << c.name;
  }
}

TEST(CutPlan, ParticipantsSkipEmptyCutLists) {
  // plan_cuts adds a cut entry only together with its first output, so an empty list has to be
  // built by hand. Owner spk1 drops out with it, while b brings in both spk2 and rec.
  CutPlan plan;
  plan.owners = {{"a", "spk1"}, {"b", "spk2"}};
  plan.cuts = {{"a", {}}, {"b", {"rec"}}};
  EXPECT_THAT(plan.participants(), ::testing::UnorderedElementsAre("spk2", "rec"));
}

}  // namespace
}  // namespace tavrin::audio::pipeline::dag
