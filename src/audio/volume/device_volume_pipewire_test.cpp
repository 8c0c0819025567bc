// Device volume against the private session's pipewire-pulse; volumes are changed and checked
// with pactl, which speaks to the same server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "audio/volume/device_volume.h"
#include "audio/volume/pulse_connection.h"
#include "tests/support/pipewire_session.h"

namespace tavrin::audio::volume::linux_os {
namespace {

using device::DeviceKind;
using namespace std::chrono_literals;

// True only when pactl gave an exit status and that status is 0. An empty status counts as
// failure, so the tests assert on each call and stop before judging a volume that was never set.
bool pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto status = testing::run_to_end(argv, 10s);
  return status && *status == 0;
}

// A failed run gives an empty string rather than an error. raw_volumes then returns an empty
// vector, which equals none of the expected lists.
std::string pactl_output(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::output_of(argv, 10s).value_or("");
}

// The raw channel volumes pactl reports for a sink ("front-left: 32768 / 50% / ...").
std::vector<long> raw_volumes(const std::string& sink) {
  // The pattern wants a colon, a space, digits and then a slash, so it picks the raw number of
  // each channel and passes over the percentage and decibel figures behind it.
  const std::string text = pactl_output({"get-sink-volume", sink});
  static const std::regex channel(R"(: (\d+) /)");
  std::vector<long> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), channel); it != std::sregex_iterator(); ++it)
    out.push_back(std::stol((*it)[1]));
  return out;
}

// Looks for "yes" anywhere in the reply, so an empty reply reads as not muted.
bool muted(const std::string& sink) { return pactl_output({"get-sink-mute", sink}).find("yes") != std::string::npos; }

// One sink and one source serve the whole suite. SetUp brings only the sink back to a known state,
// so a test that reads the source must set its volume first.
class DeviceVolumeOnServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto session = testing::PipewireSession::from_env();
    ASSERT_TRUE(session) << "run inside tests/support/pipewire-session";
    ASSERT_TRUE(session->create_node(sink_));
    ASSERT_TRUE(session->create_tone_source(source_));
    // The pulse server lists a node a moment after PipeWire does.
    ASSERT_TRUE(testing::wait_until([] { return device_volume(DeviceKind::Output, sink_).has_value(); }, 10s));
    ASSERT_TRUE(testing::wait_until([] { return device_volume(DeviceKind::Input, source_).has_value(); }, 10s));
  }
  void SetUp() override {
    // Each test starts unmuted at 100 %, which is raw 65536 per channel; the last test relies on
    // that value to show that nothing changed.
    ASSERT_TRUE(pactl({"set-sink-mute", sink_, "0"}));
    ASSERT_TRUE(pactl({"set-sink-volume", sink_, "100%"}));
  }

  // Static, because SetUpTestSuite is static and the captureless lambdas in it read both names.
  static inline const std::string sink_ = testing::unique_name("volume.sink");
  static inline const std::string source_ = testing::unique_name("volume.source");
};

TEST_F(DeviceVolumeOnServer, ReadsMutedPartialLoudAndSilentSinks) {
  ASSERT_TRUE(pactl({"set-sink-volume", sink_, "50%"}));
  auto half = device_volume(DeviceKind::Output, sink_);
  ASSERT_TRUE(half);
  // 50 % is raw 32768 of the normal 65536, so the scalar is 0.5. The decibels follow the cubic
  // curve: 0.5 cubed is 0.125, and 20 * log10(0.125) is -18.06.
  EXPECT_NEAR(half->scalar, 0.5f, 1e-4f);
  ASSERT_TRUE(half->db);
  EXPECT_NEAR(*half->db, -18.06f, 0.01f);

  ASSERT_TRUE(pactl({"set-sink-mute", sink_, "1"}));
  // The sink still holds 50 % here; muting overrides both numbers.
  EXPECT_EQ(device_volume(DeviceKind::Output, sink_), (DeviceVolume{0.0f, -120.0f}));
  EXPECT_EQ(to_json(*device_volume(DeviceKind::Output, sink_)).dump(), R"({"scalar":0.0,"db":-120.0})");

  ASSERT_TRUE(pactl({"set-sink-mute", sink_, "0"}));
  ASSERT_TRUE(pactl({"set-sink-volume", sink_, "150%"}));
  const auto loud = device_volume(DeviceKind::Output, sink_);
  ASSERT_TRUE(loud);
  // 150 % is 1.5 of normal and is clamped to 1, while the decibels are not clamped and stay above
  // 0.
  EXPECT_EQ(loud->scalar, 1.0f);
  ASSERT_TRUE(loud->db);
  EXPECT_GT(*loud->db, 0.0f);

  ASSERT_TRUE(pactl({"set-sink-volume", sink_, "0"}));
  // Volume 0 without mute has no finite decibel value, so db is none here, unlike the -120 of a
  // muted sink.
  EXPECT_EQ(device_volume(DeviceKind::Output, sink_), (DeviceVolume{0.0f, std::nullopt}));
}

TEST_F(DeviceVolumeOnServer, ReadsASource) {
  ASSERT_TRUE(pactl({"set-source-volume", source_, "25%"}));
  const auto volume = device_volume(DeviceKind::Input, source_);
  ASSERT_TRUE(volume);
  EXPECT_NEAR(volume->scalar, 0.25f, 1e-4f);
  // A sink and a source are different devices.
  EXPECT_FALSE(device_volume(DeviceKind::Output, source_));
}

TEST_F(DeviceVolumeOnServer, SetsClampedCubedVolumesAndUnmutes) {
  // Starting from 30 % shows that the 100 % below comes from the call and not from SetUp.
  ASSERT_TRUE(pactl({"set-sink-volume", sink_, "30%"}));
  ASSERT_TRUE(set_device_volume(DeviceKind::Output, sink_, 2.0f));
  EXPECT_EQ(raw_volumes(sink_), (std::vector<long>{65536, 65536}));  // 100 %

  // Muted first, so that the check at the end proves that a scalar above 0 unmutes.
  ASSERT_TRUE(pactl({"set-sink-mute", sink_, "1"}));
  ASSERT_TRUE(set_device_volume(DeviceKind::Output, sink_, 0.5f));
  // The linear factor 0.125 is the volume 0.5 of normal.
  EXPECT_EQ(raw_volumes(sink_), (std::vector<long>{32768, 32768}));
  EXPECT_FALSE(muted(sink_));
}

TEST_F(DeviceVolumeOnServer, SettingZeroMutesAndKeepsTheVolume) {
  ASSERT_TRUE(set_device_volume(DeviceKind::Output, sink_, 0.5f));
  ASSERT_TRUE(set_device_volume(DeviceKind::Output, sink_, 0.0f));
  EXPECT_TRUE(muted(sink_));
  // Zero only mutes: the raw volume is still the 0.5 set before it, although the reading below
  // reports 0.
  EXPECT_EQ(raw_volumes(sink_), (std::vector<long>{32768, 32768}));
  EXPECT_EQ(device_volume(DeviceKind::Output, sink_), (DeviceVolume{0.0f, -120.0f}));

  ASSERT_TRUE(set_device_volume(DeviceKind::Output, sink_, 0.25f));
  EXPECT_FALSE(muted(sink_));
  const auto back = device_volume(DeviceKind::Output, sink_);
  ASSERT_TRUE(back);
  EXPECT_NEAR(back->scalar, 0.25f, 1e-4f);
}

TEST_F(DeviceVolumeOnServer, SetsASourceVolume) {
  ASSERT_TRUE(set_device_volume(DeviceKind::Input, source_, 0.5f));
  const auto volume = device_volume(DeviceKind::Input, source_);
  ASSERT_TRUE(volume);
  EXPECT_NEAR(volume->scalar, 0.5f, 1e-4f);
}

TEST_F(DeviceVolumeOnServer, AliasesNameTheDefaultDeviceExactly) {
  const auto connection = pulse::Connection::open();
  ASSERT_TRUE(connection);
  // pactl ends its answer with a newline, which has to go before the names can be compared.
  std::string default_sink = pactl_output({"get-default-sink"});
  while (!default_sink.empty() && default_sink.back() == '\n') default_sink.pop_back();
  ASSERT_FALSE(default_sink.empty());
  for (const char* alias : {"default", "pipewire", "sysdefault"}) {
    EXPECT_EQ(resolve_device(*connection, DeviceKind::Output, alias), default_sink) << alias;
  }
  // Aliases match by exact case, and any other name comes back unchanged without a check that it
  // exists for that kind: the sink's name passes even as an Input.
  EXPECT_EQ(resolve_device(*connection, DeviceKind::Output, "Default"), "Default");
  EXPECT_EQ(resolve_device(*connection, DeviceKind::Input, sink_), sink_);

  // Reading resolves the alias first; "Default" is taken literally and names no device.
  EXPECT_TRUE(device_volume(DeviceKind::Output, "default"));
  EXPECT_FALSE(device_volume(DeviceKind::Output, "Default"));
}

TEST_F(DeviceVolumeOnServer, UnknownDevicesAreNeitherReadNorSet) {
  const std::string unknown = testing::unique_name("volume.nosuch");
  EXPECT_FALSE(device_volume(DeviceKind::Output, unknown));
  EXPECT_FALSE(device_volume(DeviceKind::Input, unknown));
  EXPECT_FALSE(set_device_volume(DeviceKind::Output, unknown, 0.5f));
  // Muting an unknown device fails just as setting its volume does.
  EXPECT_FALSE(set_device_volume(DeviceKind::Input, unknown, 0.0f));
  // Cut at the NUL the name would be ours; it must not reach our sink.
  const std::string with_nul = sink_ + std::string(1, '\0') + "x";
  // The string is built with an explicit length so that the NUL and the "x" behind it are part of
  // the name.
  EXPECT_FALSE(device_volume(DeviceKind::Output, with_nul));
  EXPECT_FALSE(set_device_volume(DeviceKind::Output, with_nul, 0.1f));
  EXPECT_EQ(raw_volumes(sink_), (std::vector<long>{65536, 65536}));
}

}  // namespace
}  // namespace tavrin::audio::volume::linux_os
