/*
 * Drives the pair that dsp_worker returns, a worker holding the running graph and a control handle
 * that sends replacements, largely by calling swap_pending by hand so that each step can be
 * checked exactly. A graph goes in through send_graph or send_graph_waiting and starts running in
 * a later swap_pending; the one it replaces is freed by a later send or together with the pair.
 * Graphs made from one Stream share its event record, which is how the tests see frees and
 * released holds. The tests from the allocation check on use run_worker_loop itself, with a clock
 * that only yields.
 */
#include "audio/pipeline/worker/dsp_worker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "audio/health/health.h"
#include "audio/pipeline/worker/worker_loop.h"
#include "logs/capture.h"
#include "tests/support/counting_scope.h"
#include "tests/support/worker_test_graph.h"

namespace tavrin::audio::pipeline::worker {
namespace {

using testing::GraphEvents;
using testing::Stream;
using testing::TestGraph;

// Ids in the order the graphs were freed. The record is cumulative: a graph seen in one call shows
// up again in the next, so expectations list everything freed so far.
std::vector<int> freed_ids(GraphEvents& events) {
  std::vector<int> ids;
  for (const auto& [id, thread] : events.freed_now()) ids.push_back(id);
  return ids;
}

TEST(DspWorker, TheThirdPendingGraphIsRefusedAndReplacedGraphsAreFreedByTheNextSend) {
  Stream stream;
  auto [worker, ctrl] = dsp_worker(TestGraph(stream, 0, 2));
  ASSERT_TRUE(ctrl.send_graph(TestGraph(stream, 1, 2)).has_value());
  ASSERT_TRUE(ctrl.send_graph(TestGraph(stream, 2, 2)).has_value());
  const auto third = ctrl.send_graph(TestGraph(stream, 3, 2));
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), error::AppError::stream("worker swap queue full"));
  // The refused graph is destroyed within the failed send, while the two waiting ones are
  // untouched.
  EXPECT_EQ(freed_ids(*stream.events), std::vector<int>{3});
  EXPECT_EQ(worker.graph().id(), 0);

  // Both waiting graphs are taken in one pass; each replaced one gives up its demand holds.
  worker.swap_pending();
  EXPECT_EQ(worker.graph().id(), 2);
  // Graphs 0 and 1 count here: 1 was swapped in and straight out again on the way to 2.
  EXPECT_EQ(stream.events->released.load(), 2);
  // The swap itself frees nothing; 0 and 1 are kept until the control side sends again.
  EXPECT_EQ(freed_ids(*stream.events), std::vector<int>{3});

  ASSERT_TRUE(ctrl.send_graph(TestGraph(stream, 4, 2)).has_value());
  EXPECT_EQ(freed_ids(*stream.events), (std::vector<int>{3, 0, 1}));
}

TEST(DspWorker, AWaitingSendQueuesOnceTheWorkerTakesAGraphAndHandsTheGraphBackOtherwise) {
  Stream stream;
  auto [worker, ctrl] = dsp_worker(TestGraph(stream, 0, 2));
  ASSERT_TRUE(ctrl.send_graph(TestGraph(stream, 1, 2)).has_value());
  ASSERT_TRUE(ctrl.send_graph(TestGraph(stream, 2, 2)).has_value());

  // A worker that will take no more graphs: the graph comes back at once, whole.
  const auto start = std::chrono::steady_clock::now();
  // The predicate answers true from the start, so the hour of patience must not be used. The
  // one-minute bound below tells an early return from a wait.
  auto refused = ctrl.send_graph_waiting(TestGraph(stream, 3, 2), std::chrono::hours(1), [] { return true; });
  ASSERT_FALSE(refused.has_value());
  // Unlike send_graph, the error here is the graph itself, so the caller can send it again.
  EXPECT_EQ(refused.error().id(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  // Patience used up: the same.
  auto late = ctrl.send_graph_waiting(TestGraph(stream, 4, 2), std::chrono::milliseconds(5), [] { return false; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().id(), 4);

  // The worker takes the waiting graphs only once the control thread is already waiting.
  std::atomic<bool> gone_asked{false};
  // Holds back its pass until the predicate below has been asked, which proves that the send found
  // no room and is waiting.
  std::jthread late_worker([&worker, &gone_asked] {
    while (!gone_asked.load()) std::this_thread::yield();
    worker.swap_pending();
  });
  const auto sent = ctrl.send_graph_waiting(TestGraph(stream, 5, 2), std::chrono::minutes(1), [&] {
    gone_asked.store(true);
    return false;
  });
  ASSERT_TRUE(sent.has_value());
  // The worker's graph may be read here only after the other thread has finished with it.
  late_worker.join();
  // The pass that made room takes graph 5 as well when the waiting send queued it in time (the
  // send retries each millisecond besides being woken).
  const int after_pass = worker.graph().id();
  EXPECT_TRUE(after_pass == 2 || after_pass == 5) << after_pass;
  // Takes graph 5 if the earlier pass missed it, and changes nothing if it is already running.
  worker.swap_pending();
  EXPECT_EQ(worker.graph().id(), 5);
}

TEST(DspWorker, GraphsLeftInTheRingsAreFreedWithThem) {
  Stream stream;
  {
    auto [worker, ctrl] = dsp_worker(TestGraph(stream, 0, 2));
    ASSERT_TRUE(ctrl.send_graph(TestGraph(stream, 1, 2)).has_value());
    worker.swap_pending();
    ASSERT_TRUE(ctrl.send_graph(TestGraph(stream, 2, 2)).has_value());
    // Sending 2 freed the replaced graph 0, so the scope ends with 1 running and 2 still waiting.
    ASSERT_TRUE(freed_ids(*stream.events) == std::vector<int>{0});
  }
  auto ids = freed_ids(*stream.events);
  // The order in which 1 and 2 go is left open; the comparison still catches a graph that is
  // missing or freed twice.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
}

// A graph that tells whether it may start, as a compiled graph does by its rings.
struct GatedGraph {
  int id;
  // Shared with the test, which can then flip it after the graph has been moved into the worker.
  std::shared_ptr<std::atomic<bool>> ready;
  void process_block(std::span<float>) noexcept {}
  friend void release_demand_holds(GatedGraph&) noexcept {}
  friend bool ready_to_start(const GatedGraph& graph) noexcept { return graph.ready->load(); }
};

TEST(DspWorker, AGraphWaitsForItsHeadStartAtMostThePatienceAndItsHandOverIsDoneWhenTaken) {
  // Serves both as a call number that is not reached and as the cap that ends the loop if the
  // graph is not taken.
  constexpr std::uint32_t NEVER = 1000;
  struct Case {
    const char* name;
    std::uint32_t ready_at;  // swap_pending calls made before it says it is ready
    std::uint32_t taken_at;  // calls after which it runs
  };
  // With ready_at 3, the calls made at counts 0, 1 and 2 find the graph not ready; the flag is set
  // just before the fourth, which takes it, hence taken_at 4.
  const Case cases[] = {
      {"ready at once", 0, 1},
      {"ready after three calls", 3, 4},
      {"never ready", NEVER, START_PATIENCE_CALLS},
  };
  for (const Case& c : cases) {
    auto ready = std::make_shared<std::atomic<bool>>(false);
    auto [worker, ctrl] = dsp_worker(GatedGraph{0, ready});
    const auto handed = ctrl.send_graph(GatedGraph{1, ready});
    ASSERT_TRUE(handed.has_value()) << c.name;
    std::uint32_t calls = 0;
    while (worker.graph().id == 0 && calls < NEVER) {
      // Checked before each call, so a hand-over reported done while the graph still waits fails
      // at the exact count.
      EXPECT_FALSE(handed->done()) << c.name << " after " << calls;
      if (calls == c.ready_at) ready->store(true);
      worker.swap_pending();
      ++calls;
    }
    EXPECT_EQ(calls, c.taken_at) << c.name;
    EXPECT_TRUE(handed->done()) << c.name;
  }
}

TEST(DspWorker, EveryHandOverIsDoneOnceTheWorkerHasEnded) {
  auto ready = std::make_shared<std::atomic<bool>>(false);
  // The flag stays false and swap_pending is not called, so only the end of the worker can
  // complete the two hand-overs.
  auto [worker, ctrl] = dsp_worker(GatedGraph{0, ready});
  const auto first = ctrl.send_graph(GatedGraph{1, ready});
  const auto second = ctrl.send_graph(GatedGraph{2, ready});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_FALSE(first->done() || second->done());
  { const DspWorker<GatedGraph> ended = std::move(worker); }
  EXPECT_TRUE(first->done());
  EXPECT_TRUE(second->done());
  // A hand-over that stands for no graph has nothing to wait for.
  EXPECT_TRUE(HandOver{}.done());
}

// Whether thread `tid` of this process is asleep (state S in its stat line).
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The thread name sits in parentheses and may itself contain spaces or a ')', so the last one is
  // searched for; the state letter follows it after one space.
  const auto end_of_name = line.rfind(')');
  // If the thread is gone the line stays empty, no ')' is found, and the answer is false.
  return end_of_name != std::string::npos && line.size() > end_of_name + 2 && line[end_of_name + 2] == 'S';
}

TEST(DspWorker, AControlThreadAsleepOnAHandOverIsWokenByTheTakeOrByTheEndOfTheWorker) {
  const std::array<std::pair<const char*, bool>, 2> cases{
      {{"the worker takes the graph", false}, {"the worker ends", true}}};
  for (const auto& [name, ends] : cases) {
    // Ready from the start, so that a single swap_pending takes the graph.
    auto ready = std::make_shared<std::atomic<bool>>(true);
    auto [worker, ctrl] = dsp_worker(GatedGraph{0, ready});
    const auto handed = ctrl.send_graph(GatedGraph{1, ready});
    ASSERT_TRUE(handed.has_value()) << name;
    std::atomic<pid_t> waiter_tid{0};
    std::atomic<bool> returned{false};
    // Not atomic: it is read only after the join.
    bool result = false;
    // The waiter would sleep out its whole deadline if nothing woke it.
    std::jthread waiter([&] {
      waiter_tid.store(::gettid());
      // Ten seconds longer than the patience below, so a return seen within that patience comes
      // from a wake-up and not from the deadline.
      result = handed->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
      returned.store(true);
    });
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Going on before the waiter sleeps would let it find the hand-over already done, and the
    // wake-up would go untested.
    while ((waiter_tid.load() == 0 || !asleep(waiter_tid.load())) && std::chrono::steady_clock::now() < patience)
      std::this_thread::yield();
    ASSERT_FALSE(returned.load()) << name;
    if (ends) {
      const DspWorker<GatedGraph> ended = std::move(worker);
    } else {
      worker.swap_pending();
    }
    while (!returned.load() && std::chrono::steady_clock::now() < patience) std::this_thread::yield();
    EXPECT_TRUE(returned.load()) << name;
    waiter.join();
    // True in both cases: the end of the worker completes a hand-over just as a take does.
    EXPECT_TRUE(result) << name;
  }
}

// Ticks until stopped, letting the control thread in between.
class YieldingClock final : public clock::ClockSource {
 public:
  bool wait_for_tick(const std::atomic<bool>& stop) noexcept override {
    std::this_thread::yield();
    return !stop.load();
  }
  std::uint32_t sample_rate() const noexcept override { return 48000; }
};

TEST(DspWorker, TheWorkerLoopAllocatesAndFreesNothingWhileGraphsAreSwappedIn) {
  Stream stream;
  auto [worker, ctrl] = dsp_worker(TestGraph(stream, 0, 2));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> blocks{0};
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
  // Allocated before the counting starts, as the loop expects a block that is already sized.
  std::vector<float> block(2 * testing::FRAMES);
  std::thread thread([&, &worker = worker] {
    YieldingClock clock;
    auto sink = [&](std::span<const float>) noexcept -> SinkResult {
      blocks.fetch_add(1);
      return {};
    };
    // Opened after the clock and sink exist and read before the thread winds down, so that only
    // the loop is measured.
    tavrin::testing::CountingScope scope;
    (void)run_worker_loop(worker, clock, stop, block, sink);
    allocations = scope.allocations();
    frees = scope.frees();
  });
  // Sending 1 to 200 replaces graphs 0 to 199, which makes the 200 releases awaited below; by then
  // the last graph has been taken.
  for (int id = 1; id <= 200; ++id) {
    while (!ctrl.send_graph(TestGraph(stream, id, 2)).has_value()) std::this_thread::yield();
  }
  while (stream.events->released.load() != 200) std::this_thread::yield();
  stop = true;
  thread.join();
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(frees, 0u);
  EXPECT_GT(blocks.load(), 0u);
}

TEST(DspWorker, AFailingSinkStopsTheLoopWithAWarning) {
  logs::Capture capture;
  Stream stream;
  auto [worker, ctrl] = dsp_worker(TestGraph(stream, 0, 1));
  YieldingClock clock;
  std::atomic<bool> stop{false};
  std::vector<float> block(testing::FRAMES);
  int calls = 0;
  auto sink = [&](std::span<const float>) noexcept -> SinkResult {
    // Two blocks succeed and the third fails; a count of exactly 3 shows that the sink is not
    // called again.
    if (++calls == 3) return std::unexpected(error::AppError::stream("write wav: No space left on device"));
    return {};
  };
  const SinkResult result = run_worker_loop(worker, clock, stop, block, sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(calls, 3);
  const auto lines = capture.lines();
  // The loop logs the failure once and also returns it, so a caller need not log it again.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].message,
            "DSP worker sink failed; stopping error=audio stream error: write wav: No space left on device");
}

// A graph whose every block carries the same four samples: what a runaway effect hands on.
struct FixedGraph {
  std::array<float, 4> samples;
  // `out` must hold at least four samples, as the block below does.
  void process_block(std::span<float> out) noexcept { std::copy(samples.begin(), samples.end(), out.begin()); }
  friend void release_demand_holds(FixedGraph&) noexcept {}
};

TEST(DspWorker, NonFiniteSamplesReachTheSinkAsZeroAndAreCounted) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::array<float, 4> block, seen;
    std::uint64_t counted;
  };
  // The finite row holds a value close to the float maximum, so a large sample is not mistaken for
  // an infinite one.
  const Case cases[] = {
      {"finite passes unchanged", {0.5f, -1e6f, 3e38f, -0.0f}, {0.5f, -1e6f, 3e38f, -0.0f}, 0},
      {"infinities", {inf, 0.25f, -inf, 0.5f}, {0.0f, 0.25f, 0.0f, 0.5f}, 2},
      {"nan", {nan, nan, nan, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, 3},
  };
  for (const Case& c : cases) {
    auto [worker, ctrl] = dsp_worker(FixedGraph{c.block});
    YieldingClock clock;
    std::atomic<bool> stop{false};
    std::vector<float> block(4);
    std::vector<float> seen;
    auto sink = [&](std::span<const float> b) noexcept -> SinkResult {
      // Copied, since the span only views the worker's block.
      seen.assign(b.begin(), b.end());
      // Set during the first block, so the next wait for the clock ends the loop and the count
      // covers one block.
      stop = true;
      return {};
    };
    // The counter outlives each case, so only the difference is compared.
    const std::uint64_t before = health::NON_FINITE_SAMPLES.load();
    (void)run_worker_loop(worker, clock, stop, block, sink);
    EXPECT_EQ(seen, std::vector<float>(c.seen.begin(), c.seen.end())) << c.name;
    EXPECT_EQ(health::NON_FINITE_SAMPLES.load() - before, c.counted) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::audio::pipeline::worker
