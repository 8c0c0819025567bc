// The virtual-device commands with a stand-in control thread and no PipeWire server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "commands/virtual_device_commands.h"
#include "tests/support/pipewire_session.h"

namespace tavrin::commands {
namespace {

using audio::engine::Command;
using error::AppError;

// Points the configuration at a fresh directory for each test, while the suite shares one empty
// runtime directory in which no server is found.
class VirtualDeviceCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(testing::use_empty_runtime_dir().empty()); }
  void SetUp() override {
    // The serial number keeps a fragment written by one test from being seen by the next in the
    // same process.
    config_ = testing::temp_path("vd-config-" + std::to_string(++serial_));
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  std::filesystem::path fragment() const { return config_ + "/pipewire/pipewire.conf.d/50-tavrin-sinks.conf"; }

  std::string config_;
  static inline int serial_ = 0;
};

TEST_F(VirtualDeviceCommands, ApplyStopsThePipelineFirst) {
  auto [tx, rx] = runtime::unbounded_channel<Command>();
  // Starts as true so that the test also fails when no Stop ever arrives.
  bool fragment_before_stop = true;
  std::thread control([&, rx = std::move(rx)]() mutable {
    while (auto command = rx.blocking_recv()) {
      if (auto* stop = std::get_if<Command::Stop>(&command->variant)) {
        fragment_before_stop = std::filesystem::exists(fragment());
        // NotRunning is the one stop failure that apply goes past, so the sinks are still written
        // afterwards.
        std::move(stop->reply).send(std::unexpected(AppError::not_running()));
      }
    }
  });
  const auto applied = apply_virtual_devices(tx, nullptr, {{"desk", "Desk", 2}});
  { auto closing = std::move(tx); }
  // The sender was destroyed just above, which ends the receive loop; without that the join would
  // hang. After it the flag can be read without a race.
  control.join();
  EXPECT_FALSE(fragment_before_stop);
  // No server: the fragment is written, the runtime sink cannot be made.
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().starts_with("pipewire connect: ")) << applied.error();
  EXPECT_TRUE(std::filesystem::exists(fragment()));

  uninstall_virtual_driver();
  EXPECT_FALSE(std::filesystem::exists(fragment()));
}

TEST_F(VirtualDeviceCommands, ApplyDoesNothingWhenThePipelineCannotBeStopped) {
  auto [tx, rx] = runtime::unbounded_channel<Command>();
  { auto gone = std::move(rx); }
  // With the receiver gone the request fails with something other than NotRunning, so apply
  // returns before it writes the fragment.
  const auto applied = apply_virtual_devices(tx, nullptr, {{"desk", "Desk", 2}});
  EXPECT_EQ(applied, std::unexpected(std::string("audio stream error: audio thread is gone")));
  EXPECT_FALSE(std::filesystem::exists(fragment()));
}

TEST_F(VirtualDeviceCommands, StatusWithoutAServer) {
  EXPECT_EQ(virtual_driver_status().dump(),
            R"({"installed":false,"installedVersion":null,"currentVersion":4,"needsUpdate":false})");
}

}  // namespace
}  // namespace tavrin::commands
