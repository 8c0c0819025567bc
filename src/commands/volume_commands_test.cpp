// The device-volume commands with no server to reach.

#include <gtest/gtest.h>

#include "commands/volume_commands.h"
#include "tests/support/pipewire_session.h"

#include <nlohmann/json.hpp>

namespace tavrin::commands {
namespace {

using audio::device::DeviceKind;

// The empty runtime directory is set once, before the first test, so that no server is reached.
class VolumeCommandsWithoutServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(testing::use_empty_runtime_dir().empty()); }
};

TEST_F(VolumeCommandsWithoutServer, ReadAnswersNullAndSetFailsWithTheDeviceError) {
  EXPECT_EQ(get_device_volume(DeviceKind::Output, "default").dump(), "null");
  // The tab in the name must come back as a backslash and a t, since the error text quotes the
  // name escaped.
  const auto set = set_device_volume(DeviceKind::Input, "desk\tmic", 0.5f);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().display(), R"(audio device error: device "desk\tmic" has no settable Input volume)");
}

}  // namespace
}  // namespace tavrin::commands
