// Virtual sinks in the private session's server, checked with pw-dump.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "audio/pw_enum/pw_enum.h"
#include "audio/virtual_device/virtual_device.h"
#include "tests/support/pipewire_session.h"

namespace tavrin::audio::virtual_device::linux_os {
namespace {

using namespace std::chrono_literals;

// node.name -> audio.position of the program's sinks, as pw-dump shows them.
std::map<std::string, std::string> dumped_sinks() {
  std::map<std::string, std::string> out;
  // Its warnings would spoil the JSON.
  const auto text = testing::output_of({"sh", "-c", "exec pw-dump 2>/dev/null"}, 20s);
  if (!text) return out;
  const auto dump = nlohmann::json::parse(*text, nullptr, false);
  if (!dump.is_array()) return out;
  for (const auto& object : dump) {
    const auto props = object.value("/info/props"_json_pointer, nlohmann::json::object());
    const std::string name = props.value("node.name", "");
    if (object.value("type", "") != "PipeWire:Interface:Node" || !name.starts_with(NODE_PREFIX)) continue;
    out[name] = props.value("audio.position", "");
  }
  return out;
}

std::vector<std::string> listed_sinks() {
  std::vector<std::string> out;
  if (const auto sinks = pw_enum::nodes_by_class("Audio/Sink")) {
    for (const auto& node : *sinks)
      if (node.name.starts_with(NODE_PREFIX)) out.push_back(node.name + "|" + node.description);
  }
  return out;
}

class VirtualSinksOnServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::PipewireSession::from_env()) << "run inside tests/support/pipewire-session"; }
  void TearDown() override { uninstall(); }
};

TEST_F(VirtualSinksOnServer, ApplyCreatesLingeringSinksOncePerDevice) {
  const std::vector<VirtualDeviceConfig> devices{{"vs.desk", "Desk \"Main\"", 2}, {"vs.mono", "Mono", 1},
                                                 {"vs.quad", "Quad", 4}};
  ASSERT_EQ(apply_virtual_devices(devices), (std::expected<void, std::string>{}));
  ASSERT_EQ(apply_virtual_devices(devices), (std::expected<void, std::string>{}));
  ASSERT_TRUE(testing::wait_until([] { return listed_sinks().size() == 3; }, 5s));
  EXPECT_EQ(listed_sinks(),
            (std::vector<std::string>{"tavrin.vs.desk|Desk Main", "tavrin.vs.mono|Mono", "tavrin.vs.quad|Quad"}));
  const std::map<std::string, std::string> expected{
      {"tavrin.vs.desk", "FL FR"}, {"tavrin.vs.mono", "MONO"}, {"tavrin.vs.quad", "AUX0 AUX1 AUX2 AUX3"}};
  // A dump taken while other tests' objects come and go may be cut short: take another.
  std::map<std::string, std::string> dumped;
  EXPECT_TRUE(testing::wait_until([&] { return (dumped = dumped_sinks()) == expected; }, 10s));
  EXPECT_EQ(dumped, expected);
  EXPECT_TRUE(status().installed);

  // A smaller list replaces the sinks.
  ASSERT_TRUE(apply_virtual_devices({{"vs.mono", "Mono", 1}}));
  EXPECT_TRUE(testing::wait_until([] { return listed_sinks() == std::vector<std::string>{"tavrin.vs.mono|Mono"}; }, 5s));
}

TEST_F(VirtualSinksOnServer, ConcurrentAppliesLeaveOneSinkPerDevice) {
  const std::vector<VirtualDeviceConfig> devices{{"vs.race.a", "A", 2}, {"vs.race.b", "B", 2}};
  std::vector<std::thread> appliers;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 4; ++i) {
    appliers.emplace_back([&] {
      if (apply_virtual_devices(devices)) ++succeeded;
    });
  }
  for (auto& t : appliers) t.join();
  EXPECT_EQ(succeeded.load(), 4);
  EXPECT_EQ(listed_sinks(), (std::vector<std::string>{"tavrin.vs.race.a|A", "tavrin.vs.race.b|B"}));
}

TEST_F(VirtualSinksOnServer, AnEmptyListRemovesSinksAndFragment) {
  ASSERT_TRUE(apply_virtual_devices({{"vs.gone", "Gone", 2}}));
  const auto path = conf_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::filesystem::exists(*path));
  ASSERT_TRUE(apply_virtual_devices({}));
  EXPECT_FALSE(std::filesystem::exists(*path));
  EXPECT_TRUE(testing::wait_until([] { return listed_sinks().empty(); }, 5s));
}

}  // namespace
}  // namespace tavrin::audio::virtual_device::linux_os
