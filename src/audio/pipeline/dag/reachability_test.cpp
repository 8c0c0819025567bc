/*
 * Checks the backward searches on small hand-wired graphs, comparing whole result sets so that a
 * surplus node fails as surely as a missing one. The order is ignored because the sets have none.
 */
#include "audio/pipeline/dag/reachability.h"

#include "tests/support/dag_test_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::audio::pipeline::dag {
namespace {

using testing::make_graph;
using ::testing::UnorderedElementsAre;
using ::testing::IsEmpty;

TEST(Reachability, BackwardFromAnOutput) {
  const auto chain = make_graph({"mic", "g1", "spk"}, {{"mic", "g1"}, {"g1", "spk"}});
  EXPECT_THAT(reachable_backward(chain, "spk"), UnorderedElementsAre("mic", "g1"));
  // The id need not be an output: any node with incoming edges can be the starting point, and it
  // stays out of its own result.
  EXPECT_THAT(reachable_backward(chain, "g1"), UnorderedElementsAre("mic"));

  const auto unfed = make_graph({"mic", "spk", "spk2", "g1"}, {{"mic", "g1"}, {"g1", "spk"}});
  EXPECT_THAT(reachable_backward(unfed, "spk2"), IsEmpty());
  EXPECT_THAT(reachable_backward(unfed, "no-such-node"), IsEmpty());

  // A diamond reaches each node once; nodes downstream or beside are not reached.
  const auto diamond = make_graph({"mic", "a", "b", "c", "spk", "spk2"},
                                  {{"mic", "a"}, {"a", "b"}, {"a", "c"}, {"b", "spk"}, {"c", "spk"}, {"c", "spk2"}});
  EXPECT_THAT(reachable_backward(diamond, "spk"), UnorderedElementsAre("mic", "a", "b", "c"));
  // The edge from b leads only to spk, so b is absent here, while a and mic are still reached
  // through c.
  EXPECT_THAT(reachable_backward(diamond, "spk2"), UnorderedElementsAre("mic", "a", "c"));
}

TEST(Reachability, StopNodesAreIncludedButNotWalkedPast) {
  // Here mic feeds b both directly and through a, while mic3 feeds a alone, so stopping at a loses
  // mic3 but not mic.
  const auto g = make_graph({"mic", "mic2", "mic3", "a", "b", "spk"},
                            {{"mic", "a"}, {"mic3", "a"}, {"a", "b"}, {"b", "spk"}, {"mic2", "b"}, {"mic", "b"}});
  const std::vector<std::string> start{"spk"};
  EXPECT_THAT(reachable_backward_from(start, g.edges, {}),
              UnorderedElementsAre("spk", "b", "a", "mic", "mic2", "mic3"));
  // All paths from spk pass through b, so stopping there cuts off everything further up.
  EXPECT_THAT(reachable_backward_from(start, g.edges, {"b"}), UnorderedElementsAre("spk", "b"));
  // "mic" is upstream of the stop node but also reached past it.
  EXPECT_THAT(reachable_backward_from(start, g.edges, {"a"}), UnorderedElementsAre("spk", "b", "a", "mic", "mic2"));
  const std::vector<std::string> two{"a", "mic2"};
  // With two starts the results merge: a brings in mic and mic3, and mic2 has nothing upstream but
  // counts as a start.
  EXPECT_THAT(reachable_backward_from(two, g.edges, {}), UnorderedElementsAre("a", "mic", "mic3", "mic2"));
}

TEST(Reachability, MonitorReachIsEverythingUpstreamOfTheMeters) {
  const auto g = make_graph({"mic", "mic2", "g1", "meter1", "meter2", "spk"},
                            {{"mic", "g1"}, {"g1", "meter1"}, {"g1", "spk"}, {"mic2", "meter2"}});
  // Meters are picked by effect spec, not by id. Although g1 also feeds spk, spk is left out
  // because it lies downstream.
  EXPECT_THAT(monitor_reachable(g), UnorderedElementsAre("mic", "g1", "meter1", "mic2", "meter2"));
  // Without a meter the walk starts from an empty stack and finds nothing.
  EXPECT_THAT(monitor_reachable(make_graph({"mic", "spk"}, {{"mic", "spk"}})), IsEmpty());
}

}  // namespace
}  // namespace tavrin::audio::pipeline::dag
