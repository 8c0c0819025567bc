// Device volume with no server to reach, and the record's JSON.

#include <gtest/gtest.h>

#include <chrono>

#include "audio/volume/device_volume.h"
#include "audio/volume/watch.h"
#include "tests/support/capturing_app_handle.h"
#include "tests/support/pipewire_session.h"

namespace tavrin::audio::volume {
namespace {

using device::DeviceKind;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DeviceVolumeJson, KeysInOrderWithNullForNoDecibels) {
  EXPECT_EQ(to_json(DeviceVolume{0.0f, -120.0f}).dump(), R"({"scalar":0.0,"db":-120.0})");
  EXPECT_EQ(to_json(DeviceVolume{0.0f, std::nullopt}).dump(), R"({"scalar":0.0,"db":null})");
  // Widened directly to a double, 0.1f would print as 0.10000000149011612; the shortest decimal
  // form keeps it at 0.1.
  EXPECT_EQ(to_json(DeviceVolume{0.1f, -60.0f}).dump(), R"({"scalar":0.1,"db":-60.0})");
}

TEST(VolumeChangeJson, CarriesKindNameAndValues) {
  // The volume's two fields land beside kind and name in one flat object, not nested.
  const auto payload = watch::to_json(watch::VolumeChange{DeviceKind::Input, "mic", {0.5f, std::nullopt}});
  EXPECT_EQ(payload.dump(), R"({"kind":"input","name":"mic","scalar":0.5,"db":null})");
}

class VolumeWithoutServer : public ::testing::Test {
 protected:
  // Done once before the tests of this suite, so that their connection attempts find no server.
  static void SetUpTestSuite() { ASSERT_FALSE(testing::use_empty_runtime_dir().empty()); }
};

TEST_F(VolumeWithoutServer, ReadsNothingAndSetsNothingWithinTheLimits) {
  const auto start = Clock::now();
  EXPECT_FALSE(linux_os::device_volume(DeviceKind::Output, "default"));
  EXPECT_FALSE(linux_os::device_volume(DeviceKind::Input, "any"));
  EXPECT_FALSE(linux_os::set_device_volume(DeviceKind::Output, "any", 0.5f));
  EXPECT_FALSE(linux_os::set_device_volume(DeviceKind::Output, "any", 0.0f));
  // Each operation gives up on its connection after 3 s at the latest.
  EXPECT_LT(Clock::now() - start, 4 * 3500ms);
}

TEST_F(VolumeWithoutServer, WatchingFailsAndLeavesNothingBehind) {
  const auto app = std::make_shared<commands::CapturingAppHandle>();
  // The quotes in the name show that the message escapes it.
  const auto failed = watch::watch_device_volume(app, DeviceKind::Output, "speakers \"A\"");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), R"(audio device error: device "speakers \"A\"" reports no Output volume changes)");
  // The device is read before anything is registered, so a failed read leaves no entry, no
  // subscriber and no stop flag, which also means no watcher thread was started.
  EXPECT_TRUE(watch::WATCHES.lock()->empty());
  EXPECT_TRUE(linux_os::WATCHERS.lock()->subscribers.empty());
  EXPECT_FALSE(linux_os::WATCHERS.lock()->stop_flag);
  // Ending a watch that was never recorded has no effect.
  watch::unwatch_device_volume(DeviceKind::Output, "speakers \"A\"");
}

}  // namespace
}  // namespace tavrin::audio::volume
