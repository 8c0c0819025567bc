#include "audio/pipeline/output/ticker_worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "logs/capture.h"
#include "tests/support/fake_time.h"
#include "tests/support/private_bus.h"
#include "tests/support/rt_test_bus.h"
#include "tests/support/thread_names.h"
#include "tests/support/worker_test_graph.h"

namespace tavrin::audio::pipeline::output {
namespace {

using clock::testing::FakeTime;
using std::chrono::milliseconds;
using worker::testing::FRAMES;
using worker::testing::Stream;
using worker::testing::TestGraph;

using Starter = std::expected<WorkerHandle<TestGraph>, error::AppError> (*)(TestGraph, WorkerOptions);

struct Kind {
  const char* name;
  Starter start;
};
const Kind KINDS[] = {
    {"monitor", [](TestGraph g, WorkerOptions o) { return start_monitor_worker(std::move(g), std::move(o)); }},
    {"netsender", [](TestGraph g, WorkerOptions o) { return start_wire_sender_worker(std::move(g), std::move(o)); }},
};

// Both run one block per period of the graph's rate, under their thread names, and a stop ends
// them at the end of the period they are in.
TEST(TickerWorkers, RunOneBlockPerPeriodUntilStopped) {
  const RtSettings no_realtime_kit{"unix:path=/nonexistent/tavrin-rt-bus", milliseconds(200)};
  for (const Kind& kind : KINDS) {
    FakeTime time;
    const auto t0 = time.now();
    time.hold_at(t0 + milliseconds(1000));
    Stream stream;
    auto handle = kind.start(TestGraph(stream, 0, 1, 48000), WorkerOptions{&time, no_realtime_kit});
    ASSERT_TRUE(handle.has_value()) << kind.name;
    time.wait_held();
    EXPECT_TRUE(testing::has_thread(kind.name)) << kind.name;
    handle->thread.request_stop();
    time.release();
    handle->thread.join();
    // Blocks at 50 ms + k × 21.333 ms: 45 of them before the sleep that reached 1 s.
    EXPECT_EQ(*stream.position, 45 * FRAMES) << kind.name;
    EXPECT_EQ(time.now(), t0 + milliseconds(50) + 45 * clock::SystemClockTicker::period_for(48000)) << kind.name;
  }
}

// A sender of nothing but a file whose reader came late (an ordinary thread on a loaded machine)
// waits for it instead of sending silence in place of the file, then makes the time up: after a
// second it has sent the 45 blocks of an undisturbed second.
TEST(TickerWorkers, ASenderOfAFileWaitsForItsLateReaderAndKeepsItsSchedule) {
  const RtSettings no_realtime_kit{"unix:path=/nonexistent/tavrin-rt-bus", milliseconds(200)};
  FakeTime time;
  const auto t0 = time.now();
  auto [source_tx, source_rx] = streams::sample_ring(48000);
  const std::vector<float> sound(47 * FRAMES, 0.5f);
  ASSERT_EQ(source_tx.push(std::span<const float>(sound).first(2 * FRAMES)), 2 * FRAMES);
  // Held 100 ms after the third block fell due.
  time.hold_at(t0 + milliseconds(50 + 2 * 21 + 100));
  Stream stream;
  TestGraph graph(stream, 0, 1, std::move(source_rx));
  graph.file_fed = true;
  auto handle = start_wire_sender_worker(std::move(graph), WorkerOptions{&time, no_realtime_kit});
  ASSERT_TRUE(handle.has_value());
  time.wait_held();
  EXPECT_EQ(*stream.position, 2 * FRAMES);  // waiting for the third block's audio
  ASSERT_EQ(source_tx.push(std::span<const float>(sound).subspan(2 * FRAMES)), 45 * FRAMES);
  time.release(t0 + milliseconds(1000));
  time.wait_held();
  handle->thread.request_stop();
  time.release();
  handle->thread.join();
  EXPECT_EQ(*stream.position, 45 * FRAMES);
  EXPECT_EQ(source_tx.queued(), 2 * FRAMES);
}

// Time whose plain sleeps hold until the test ends and whose stoppable sleeps end only on the
// stop: a worker stopped during its start delay ends at once only if that delay can be stopped.
class StopOnlyTime final : public clock::TimeSource {
 public:
  clock::Instant now() noexcept override { return clock::Instant{} + std::chrono::hours(1); }
  void sleep_for(clock::Nanos) noexcept override { hold(); }
  void sleep_until(clock::Instant) noexcept override { hold(); }
  void sleep_unless_stopped(clock::Nanos, clock::StopSignal& stop) noexcept override {
    {
      std::lock_guard lock(mutex_);
      ++stoppable_sleeps_;
    }
    changed_.notify_all();
    (void)stop.wait_for(std::chrono::hours(1));
  }
  bool wait_stoppable_sleep() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return stoppable_sleeps_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void hold() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return released_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int stoppable_sleeps_ = 0;
  bool released_ = false;
};

TEST(TickerWorkers, AStopDuringTheStartDelayEndsTheWorkerAtOnce) {
  const RtSettings no_realtime_kit{"unix:path=/nonexistent/tavrin-rt-bus", milliseconds(200)};
  for (const Kind& kind : KINDS) {
    StopOnlyTime time;
    Stream stream;
    auto handle = kind.start(TestGraph(stream, 0, 1, 48000), WorkerOptions{&time, no_realtime_kit});
    ASSERT_TRUE(handle.has_value()) << kind.name;
    const bool stoppable = time.wait_stoppable_sleep();
    if (!stoppable) time.release();  // lets the worker end with its handle
    ASSERT_TRUE(stoppable) << kind.name << ": the start delay cannot be stopped";
    handle->thread.request_stop();
    // The thread ends without any plain sleep being let go.
    std::promise<void> joined;
    auto done = joined.get_future();
    std::thread joiner([&] {
      handle->thread.join();
      joined.set_value();
    });
    const bool ended = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    time.release();
    joiner.join();
    EXPECT_TRUE(ended) << kind.name;
    EXPECT_EQ(*stream.position, 0u) << kind.name << ": no block is processed";
  }
}

TEST(TickerWorkers, ARefusedPromotionIsLoggedAndTheWorkerStillRuns) {
  tavrin::testing::PrivateBus bus;
  if (!bus.ready()) GTEST_SKIP() << "no dbus-daemon";
  testing::FakeRealtimeKit kit(bus.address(), {.grant = false});
  ASSERT_TRUE(kit.ready());
  for (const Kind& kind : KINDS) {
    logs::Capture capture;
    FakeTime time;
    time.hold_at(time.now() + milliseconds(200));
    Stream stream;
    auto handle = kind.start(TestGraph(stream, 0, 2, 44100), WorkerOptions{&time, RtSettings{bus.address()}});
    ASSERT_TRUE(handle.has_value()) << kind.name;
    time.wait_held();
    handle->thread.request_stop();
    time.release();
    handle->thread.join();
    EXPECT_GT(*stream.position, 0u) << kind.name;
    bool warned = false;
    for (const auto& line : capture.lines())
      warned |= line.level == "WARN" &&
                line.message.starts_with(fmt::format(
                    "real-time promotion failed, running at normal priority worker=\"{}\" error=", kind.name));
    EXPECT_TRUE(warned) << kind.name;
  }
}

}  // namespace
}  // namespace tavrin::audio::pipeline::output
