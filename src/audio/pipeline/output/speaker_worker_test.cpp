// A speaker worker against a playback thread that drains the speaker ring as a device does.

#include "audio/pipeline/output/speaker_worker.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/thread_names.h"
#include "tests/support/wait.h"
#include "tests/support/worker_test_graph.h"

namespace tavrin::audio::pipeline::output {
namespace {

using std::chrono::milliseconds;
using worker::testing::FRAMES;
using worker::testing::Stream;
using worker::testing::test_sample;
using worker::testing::TestGraph;

const RtSettings NO_REALTIME_KIT{"unix:path=/nonexistent/tavrin-rt-bus", milliseconds(200)};

TEST(SpeakerWorker, KeepsTheRingBelowTargetAndHandsTheDeviceTheGraphsStreamUnbroken) {
  constexpr std::uint32_t RATE = 44100;
  constexpr std::size_t PERIOD_FRAMES = 512;
  constexpr int CALLBACKS = 40;
  SpeakerRing ring = speaker_ring(2, 0);
  effects::level_meter::MeterHandle meter("spk1");
  Stream stream;
  auto spawned =
      spawn_speaker_worker(std::move(ring.producer), ring.feed.fill, ring.feed.target, RATE, 2,
                           TestGraph(stream, 5, 2, RATE), meter, WorkerOptions{&clock::real_time(), NO_REALTIME_KIT});
  ASSERT_TRUE(spawned.has_value()) << spawned.error().display();
  auto& [speaker, ctrl] = *spawned;

  // The device: one callback per period, keeping what it found in the ring.
  std::vector<float> played;
  played.reserve(2 * PERIOD_FRAMES * CALLBACKS);
  std::int64_t highest_fill = 0;
  bool named = false;
  std::thread device([&] {
    std::vector<float> out(2 * PERIOD_FRAMES);
    auto next = std::chrono::steady_clock::now() + milliseconds(100);  // let the worker fill up first
    for (int i = 0; i < CALLBACKS; ++i) {
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(PERIOD_FRAMES * 1'000'000 / RATE);
      const std::size_t taken = ring.playback.fill_buffer(out);
      played.insert(played.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(taken));
      highest_fill = std::max(highest_fill, ring.playback.fill->load());
      if (i == 0) named = testing::has_thread("speaker:44100");
    }
  });
  device.join();
  speaker.join();

  EXPECT_TRUE(named);
  // The worker only ever tops the ring up to the target.
  EXPECT_LE(highest_fill, 3072);
  ASSERT_GE(played.size(), 2 * 3072u);
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < played.size(); ++i) mismatches += played[i] != test_sample(i / 2, i % 2, 5) ? 1u : 0u;
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(ring.io.callbacks->load(), static_cast<std::uint64_t>(CALLBACKS));
  EXPECT_EQ(ring.io.requested_samples->load(), 2 * PERIOD_FRAMES * CALLBACKS);
  EXPECT_EQ(ring.io.read_samples->load(), played.size());
  EXPECT_EQ(meter.cells().channels.load(), 2u);
  // Joined, the thread is gone, but the kernel lists it under /proc/self/task for a moment
  // longer: a join returns once the thread's id is cleared, before its task is released.
  EXPECT_TRUE(
      tavrin::testing::wait_until([] { return !testing::has_thread("speaker:44100"); }, std::chrono::seconds(5)));
  // Once, when the device took its first period after the ring had been filled to the target
  // (three blocks): the graph's captures drop what they queued while the device was starting.
  EXPECT_EQ(stream.events->backlog_drops.load(), 1);
  EXPECT_EQ(stream.events->dropped_at_frame.load(), 3 * FRAMES);
}

}  // namespace
}  // namespace tavrin::audio::pipeline::output
