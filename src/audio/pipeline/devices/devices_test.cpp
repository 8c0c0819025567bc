// The parts of device inputs and speakers that need no server: which microphone ids name a
// sink's monitor, what a capture callback does with a block, what the speaker's fill reports.

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <vector>

#include "audio/health/health.h"
#include "audio/pipeline/devices/input_stream.h"
#include "audio/pipeline/devices/node_error.h"
#include "audio/pipeline/devices/speaker_stream.h"
#include "audio/streams/spsc_ring.h"
#include "tests/support/capturing_app_handle.h"

namespace tavrin::audio::pipeline {
namespace {

TEST(MonitoredSink, OnlyTheEightBytePrefixNamesASinkMonitor) {
  struct Case {
    std::string_view id;
    std::optional<std::string_view> sink;
  };
  for (const Case& c : {Case{"monitor:alsa_output.pci", "alsa_output.pci"}, Case{"monitor:", ""},
                        Case{"monitor", std::nullopt}, Case{"Monitor:x", std::nullopt},
                        Case{"alsa_input.usb", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(input::linux_os::monitored_sink(c.id), c.sink) << c.id;
  }
}

float peak_of(const effects::level_meter::MeterHandle& meter) {
  const auto reading = meter.snapshot_and_decay();
  return reading.peaks.empty() ? 0.0F : reading.peaks[0];
}

TEST(CaptureFeed, PushesEveryBlockToTheConsumersAndMetersOnlyWhenGivenAMeter) {
  for (const bool metered : {true, false}) {
    auto [tx, rx] = input_bridge::broadcast_channel();
    auto [producer, consumer] = streams::sample_ring(4096);
    ASSERT_TRUE(tx.add(std::move(producer)).has_value());
    effects::level_meter::MeterHandle meter("mic");
    input::linux_os::CaptureFeed feed(std::move(rx), metered ? std::optional(meter) : std::nullopt);

    std::vector<float> block(2 * 256);
    std::iota(block.begin(), block.end(), 0.0F);
    for (float& v : block) v /= 1024.0F;
    feed(block);

    std::vector<float> got(block.size() + 2);
    EXPECT_EQ(consumer.pop(got), block.size()) << metered;
    EXPECT_TRUE(std::equal(block.begin(), block.end(), got.begin())) << metered;
    EXPECT_EQ(peak_of(meter) > 0.0F, metered);
  }
}

// The capture is its meter's one writer, and the meter reads the input as its volume leaves it
// (the graphs apply the volume to the samples themselves).
TEST(CaptureFeed, MetersTheCaptureAsTheInputsVolumeScalesIt) {
  for (const float volume : {1.0F, 0.5F, 0.0F}) {
    auto [tx, rx] = input_bridge::broadcast_channel();
    auto [producer, consumer] = streams::sample_ring(4096);
    ASSERT_TRUE(tx.add(std::move(producer)).has_value());
    effects::level_meter::MeterHandle meter("mic");
    input::linux_os::CaptureFeed feed(std::move(rx), meter, std::make_shared<streams::AtomicF32>(volume));
    const std::vector<float> block(2 * 256, 0.8F);
    feed(block);
    std::vector<float> got(block.size());
    EXPECT_EQ(consumer.pop(got), block.size());
    EXPECT_EQ(got.front(), 0.8F) << "the samples pass unscaled";
    const auto reading = meter.snapshot_and_decay();
    ASSERT_FALSE(reading.peaks.empty());
    EXPECT_FLOAT_EQ(reading.peaks[0], 0.8F * volume) << volume;
    EXPECT_FLOAT_EQ(reading.rms[1], 0.8F * volume) << volume;
  }
}

TEST(SpeakerFill, TheDeviceAlwaysGetsAWholeBufferAndAShortRingIsCounted) {
  output::SpeakerRing shared = output::speaker_ring(2, 0);
  std::vector<float> queued(2 * 100, 0.25F);
  ASSERT_EQ(shared.producer.push(queued), queued.size());
  shared.feed.fill->store(100);
  output::linux_os::SpeakerFill fill{std::move(shared.playback)};

  std::vector<float> out(2 * 512, 0.0F);
  const std::uint64_t underrun_before = health::OUTPUT_UNDERRUN_SAMPLES.load();
  EXPECT_EQ(fill(out), out.size());
  EXPECT_EQ(out[199], 0.25F);
  EXPECT_EQ(out[200], 0.0F);
  EXPECT_EQ(health::OUTPUT_UNDERRUN_SAMPLES.load() - underrun_before, out.size() - queued.size());
  EXPECT_EQ(shared.io.read_samples->load(), queued.size());
  EXPECT_EQ(shared.io.requested_samples->load(), out.size());
  EXPECT_EQ(shared.feed.fill->load(), 0);

  EXPECT_EQ(fill(out), out.size());  // an empty ring: all zeros, all counted
  EXPECT_TRUE(std::ranges::all_of(out, [](float v) { return v == 0.0F; }));
  EXPECT_EQ(health::OUTPUT_UNDERRUN_SAMPLES.load() - underrun_before, 2 * out.size() - queued.size());
  EXPECT_EQ(shared.io.read_samples->load(), queued.size());
  EXPECT_EQ(shared.io.callbacks->load(), 2U);
}

// A device stream that ended is told on its node and marks it ended, so that the output's lesser
// troubles do not replace that error on the page; a stream opened again for it clears the mark.
TEST(NodeError, AnEndedDeviceIsToldAndMarkedUntilItsNodeOpensAStreamAgain) {
  auto app = std::make_shared<commands::CapturingAppHandle>();
  const commands::SharedAppHandle shared = app;
  const pw::StreamReport report = devices::reporting_on_node({}, shared, "spk-ended");
  EXPECT_FALSE(devices::device_ended("spk-ended"));
  report.told(error::AppError::host("pipewire: the connection to the server was lost"));
  EXPECT_TRUE(devices::device_ended("spk-ended"));
  EXPECT_FALSE(devices::device_ended("spk-other"));
  ASSERT_EQ(app->events().size(), 1U);
  EXPECT_EQ(app->events()[0].name, devices::NODE_ERROR_EVENT);
  EXPECT_EQ(app->events()[0].payload,
            (nlohmann::json{{"nodeId", "spk-ended"},
                            {"error", "audio host error: pipewire: the connection to the server was lost"}}));
  (void)devices::reporting_on_node({}, shared, "spk-ended");
  EXPECT_FALSE(devices::device_ended("spk-ended"));
}

}  // namespace
}  // namespace tavrin::audio::pipeline
