// Virtual sinks in the private session's server, checked with pw-dump.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/pw_enum/pw_enum.h"
#include "audio/virtual_device/virtual_device.h"
#include "tests/support/child_process.h"
#include "tests/support/pipewire_session.h"

namespace tavrin::audio::virtual_device::linux_os {
namespace {

using namespace std::chrono_literals;

// The objects a pw-dump run printed, by id. It prints more than one document when objects go
// while it collects: each one removed before the listing is done comes first as a document of
// its own ({"id": N, "info": null}). Each document is applied over the ones before it, as its
// monitor mode means them.
std::optional<std::map<std::uint64_t, nlohmann::json>> dump_objects(const std::string& text) {
  std::map<std::uint64_t, nlohmann::json> objects;
  std::istringstream in(text);
  bool any = false;
  while (!(in >> std::ws).eof()) {
    nlohmann::json document;
    try {
      in >> document;
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
    if (!document.is_array()) return std::nullopt;
    any = true;
    for (const auto& object : document) {
      if (!object.is_object() || !object.contains("id") || !object["id"].is_number_unsigned()) return std::nullopt;
      const auto id = object["id"].get<std::uint64_t>();
      if (object.value("info", nlohmann::json()).is_null() && !object.contains("type")) {
        objects.erase(id);
      } else {
        objects[id] = object;
      }
    }
  }
  if (!any) return std::nullopt;
  return objects;
}

// node.name -> audio.position of the program's sinks in a pw-dump run's output; none when it is
// not pw-dump's JSON.
std::optional<std::map<std::string, std::string>> sinks_of_dump(const std::string& text) {
  const auto objects = dump_objects(text);
  if (!objects) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [id, object] : *objects) {
    const auto props = object.value("/info/props"_json_pointer, nlohmann::json::object());
    const std::string name = props.value("node.name", "");
    if (object.value("type", "") != "PipeWire:Interface:Node" || !name.starts_with(NODE_PREFIX)) continue;
    out[name] = props.value("audio.position", "");
  }
  return out;
}

// The program's sinks as pw-dump shows them; none when it could not be run.
std::map<std::string, std::string> dumped_sinks() {
  // Its warnings would spoil the JSON.
  const auto text = testing::output_of({"sh", "-c", "exec pw-dump 2>/dev/null"}, 20s);
  if (!text) return {};
  return sinks_of_dump(*text).value_or(std::map<std::string, std::string>{});
}

// What pw-dump printed while other clients came and went: the removals first, a removal after
// the listing, and output that is not its JSON.
TEST(PwDumpOutput, RemovalsPrintedBesideTheListingAreApplied) {
  const std::string desk =
      R"({"id": 40, "type": "PipeWire:Interface:Node", "info": {"props": {"node.name": "tavrin.vs.desk", "audio.position": "FL FR"}}})";
  const std::string gone =
      R"({"id": 41, "type": "PipeWire:Interface:Node", "info": {"props": {"node.name": "tavrin.vs.gone", "audio.position": "MONO"}}})";
  const std::string other = R"({"id": 42, "type": "PipeWire:Interface:Node", "info": {"props": {"node.name": "x"}}})";
  const std::map<std::string, std::string> only_desk{{"tavrin.vs.desk", "FL FR"}};
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::map<std::string, std::string>> sinks;
  };
  const std::vector<Case> cases{
      {"one listing", "[\n" + desk + ",\n" + other + "\n]\n", only_desk},
      {"removals before the listing",
       "[\n  {\n    \"id\": 43,\n    \"info\": null\n  }\n]\n[ {\"id\": 44, \"info\": null} ]\n[\n" + desk + "\n]\n",
       only_desk},
      {"a removal after the listing", "[" + desk + ", " + gone + "]\n[{\"id\": 41, \"info\": null}]\n", only_desk},
      {"nothing", "", std::nullopt},
      {"cut short", "[" + desk + ", ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sinks_of_dump(c.text), c.sinks) << c.what;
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

// `tavrin-engine virtual-devices ...` to its end: its exit status and what it printed.
std::pair<std::optional<int>, std::string> engine_tool(const std::vector<std::string>& args) {
  const char* bin = std::getenv("TAVRIN_BINARY_DIR");
  if (bin == nullptr) return {std::nullopt, "TAVRIN_BINARY_DIR is not set"};
  std::vector<std::string> argv{std::string(bin) + "/tools/tavrin-engine", "virtual-devices"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = testing::temp_path("virtual-devices.out");
  std::optional<int> status;
  {
    testing::ChildProcess tool(argv, out);
    if (!tool.started()) return {std::nullopt, "not started"};
    status = tool.wait(20s);
  }
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  return {status, text.str()};
}

TEST_F(VirtualSinksOnServer, EngineToolAppliesReportsAndUninstalls) {
  const std::string request = testing::temp_path("devices.json");
  std::ofstream(request) << R"([{"id": "vs.tool", "name": "Tool 'Out'", "channels": 1}])";
  const auto applied = engine_tool({"apply", request});
  ASSERT_EQ(applied.first, 0) << applied.second;
  EXPECT_TRUE(
      testing::wait_until([] { return listed_sinks() == std::vector<std::string>{"tavrin.vs.tool|Tool Out"}; }, 5s));
  const auto path = conf_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::filesystem::exists(*path));

  const auto reported = engine_tool({"status"});
  ASSERT_EQ(reported.first, 0) << reported.second;
  EXPECT_NE(
      reported.second.find(R"({"installed":true,"installedVersion":null,"currentVersion":4,"needsUpdate":false})"),
      std::string::npos)
      << reported.second;

  // A hostile id is refused before anything is touched.
  const std::string hostile = testing::temp_path("hostile.json");
  std::ofstream(hostile) << R"([{"id": "x\"\\n]", "name": "Evil"}])";
  const auto refused = engine_tool({"apply", hostile});
  EXPECT_NE(refused.first, 0);
  EXPECT_NE(refused.second.find(R"(invalid device id: "x\"\\n]")"), std::string::npos) << refused.second;
  EXPECT_EQ(listed_sinks(), std::vector<std::string>{"tavrin.vs.tool|Tool Out"});

  const auto removed = engine_tool({"uninstall"});
  ASSERT_EQ(removed.first, 0) << removed.second;
  EXPECT_FALSE(std::filesystem::exists(*path));
  EXPECT_TRUE(testing::wait_until([] { return listed_sinks().empty(); }, 5s));
}

}  // namespace
}  // namespace tavrin::audio::virtual_device::linux_os
