#include "audio/pipeline/output/ticker_worker.h"

#include <gtest/gtest.h>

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
