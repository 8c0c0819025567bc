// The per-block paths of the output workers allocate and free nothing.

#include <gtest/gtest.h>

#include "audio/clock/device_fill_clock.h"
#include "audio/pipeline/output/speaker_ring.h"
#include "audio/pipeline/output/speaker_worker.h"
#include "tests/support/counting_scope.h"
#include "tests/support/worker_test_graph.h"

namespace tavrin::audio::pipeline::output {
namespace {

using worker::testing::FRAMES;
using worker::testing::Stream;
using worker::testing::TestGraph;

// Sleeping lets a device take one period out of the ring; stops the worker after enough of them.
class DeviceTime final : public clock::TimeSource {
 public:
  DeviceTime(SpeakerPlayback& playback, std::atomic<bool>& stop) : playback_(&playback), stop_(&stop) {}
  clock::Instant now() noexcept override { return now_; }
  // Plays the device on the worker's own thread: each sleep, whatever its length, takes one period
  // of 256 stereo frames, so the playback callback runs inside the counted loop. The 500th call
  // sets the flag that ends it.
  void sleep_for(clock::Nanos duration) noexcept override {
    now_ += duration;
    playback_->fill_buffer(period_);
    if (++callbacks_ == 500) stop_->store(true);
  }
  void sleep_until(clock::Instant deadline) noexcept override { sleep_for(deadline - now_); }

 private:
  SpeakerPlayback* playback_;
  std::atomic<bool>* stop_;
  clock::Instant now_{};
  std::array<float, 2 * 256> period_{};
  int callbacks_ = 0;
};

TEST(OutputRtSafety, TheSpeakerLoopSinkAndPlaybackCallbackAllocateNothing) {
  SpeakerRing ring = speaker_ring(2, 0);
  effects::level_meter::MeterHandle meter("spk1");
  Stream stream;
  auto [dsp, ctrl] = worker::dsp_worker(TestGraph(stream, 1, 2));
  // Sent before counting starts, so the loop finds a graph swap waiting and has to take it without
  // allocating or freeing.
  ASSERT_TRUE(ctrl.send_graph(TestGraph(stream, 2, 2)).has_value());
  std::atomic<bool> stop{false};
  DeviceTime time(ring.playback, stop);
  clock::DeviceFillClock clock(ring.feed.fill, ring.feed.target, 48000, time);
  std::vector<float> block(2 * FRAMES);
  SpeakerSink sink{&ring.producer, ring.feed.fill.get(), &meter, 2, "s"};

  // Opened only after the ring, the graphs and the block have their memory, so that just the loop
  // is counted.
  tavrin::testing::CountingScope scope;
  const worker::SinkResult ended = worker::run_worker_loop(dsp, clock, stop, block, sink);
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_EQ(scope.frees(), 0u);
  EXPECT_TRUE(ended.has_value());
  // Shows that the device really took audio; an idle loop would allocate nothing either.
  EXPECT_GT(ring.io.read_samples->load(), 0u);
}

}  // namespace
}  // namespace tavrin::audio::pipeline::output
