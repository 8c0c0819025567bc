// The real-time callbacks of device inputs, speakers and cues allocate nothing and take no lock.

#include <gtest/gtest.h>

#include <vector>

#include "audio/pipeline/cue/cue.h"
#include "audio/pipeline/devices/input_stream.h"
#include "audio/pipeline/devices/speaker_stream.h"
#include "tests/support/counting_scope.h"

namespace tavrin::audio::pipeline {
namespace {

TEST(DeviceCallbacks, AllocateNothingAndTakeNoLock) {
  auto [tx, rx] = input_bridge::broadcast_channel();
  input::linux_os::CaptureFeed feed(std::move(rx), effects::level_meter::MeterHandle("mic"));
  std::vector<streams::SampleConsumer> consumers;
  for (int i = 0; i < 3; ++i) {
    auto [producer, consumer] = streams::sample_ring(4096);
    ASSERT_TRUE(tx.add(std::move(producer)).has_value());
    consumers.push_back(std::move(consumer));
  }
  output::SpeakerRing shared = output::speaker_ring(2, 0);
  std::vector<float> queued(2 * 3000, 0.1F);
  ASSERT_EQ(shared.producer.push(queued), queued.size());
  output::linux_os::SpeakerFill speaker{std::move(shared.playback)};
  cue::CueFill cue{std::vector<float>(3000, 0.5F), 0.8F};

  std::vector<float> captured(2 * 512, 0.25F);
  std::vector<float> out(2 * 1024);
  testing::CountingScope counted;
  for (int i = 0; i < 4; ++i) {
    feed(captured);  // the first call attaches the consumers
    (void)speaker(out);  // the ring runs dry on the third call
    (void)cue(out);
  }
  EXPECT_EQ(counted.allocations(), 0U);
  EXPECT_EQ(counted.locks(), 0U);
}

}  // namespace
}  // namespace tavrin::audio::pipeline
