// A graph hot-swapped under a running worker: the output stream goes on without a gap.

#include <gtest/gtest.h>

#include <thread>

#include "audio/pipeline/worker/dsp_worker.h"
#include "audio/pipeline/worker/worker_loop.h"
#include "tests/support/worker_test_graph.h"

namespace tavrin::audio::pipeline::worker {
namespace {

using testing::FRAMES;
using testing::Stream;
using testing::test_sample;
using testing::TestGraph;

class YieldingClock final : public clock::ClockSource {
 public:
  bool wait_for_tick(const std::atomic<bool>& stop) noexcept override {
    std::this_thread::yield();
    return !stop.load();
  }
  std::uint32_t sample_rate() const noexcept override { return 48000; }
};

// Checks every block against the stream it must continue: the next frames, from the graph
// that made them, with graph ids never going back (several may be swapped in at once).
struct ContinuitySink {
  int last_id = 0;
  std::uint64_t next_frame = 0;
  int id = 0;
  std::atomic<int> newest_id{0};
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> faults{0};

  SinkResult operator()(std::span<const float> block) noexcept {
    int made_by = -1;
    for (int candidate = id; candidate <= last_id && made_by < 0; ++candidate) {
      bool all = true;
      for (std::size_t f = 0; f < FRAMES && all; f += 97)
        all = block[2 * f + 1] == test_sample(next_frame + f, 1, candidate);
      if (all) made_by = candidate;
    }
    if (made_by < 0)
      faults.fetch_add(1);
    else
      id = made_by;
    next_frame += FRAMES;
    blocks.fetch_add(1);
    newest_id.store(id);
    return {};
  }
};

TEST(DspWorkerSwap, AHotSwapUnderARunningWorkerLeavesNoGap) {
  Stream stream;
  auto [worker, ctrl] = dsp_worker(TestGraph(stream, 0, 2));
  std::atomic<bool> stop{false};
  constexpr int LAST = 300;
  ContinuitySink sink;
  sink.last_id = LAST;
  std::thread thread([&, &worker = worker] {
    YieldingClock clock;
    std::vector<float> block(2 * FRAMES);
    (void)run_worker_loop(worker, clock, stop, block, sink);
  });
  const std::thread::id control = std::this_thread::get_id();
  for (int id = 1; id <= LAST; ++id) {
    while (!ctrl.send_graph(TestGraph(stream, id, 2)).has_value()) std::this_thread::yield();
  }
  while (sink.newest_id.load() != LAST) std::this_thread::yield();
  stop = true;
  thread.join();
  EXPECT_EQ(sink.faults.load(), 0u);
  EXPECT_GE(sink.blocks.load(), 1u);
  // Every replaced graph came back to be freed here; the worker freed none.
  for (const auto& [id, freed_on] : stream.events->freed_now()) EXPECT_EQ(freed_on, control) << id;
}

}  // namespace
}  // namespace tavrin::audio::pipeline::worker
