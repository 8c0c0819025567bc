// Device lists against the private PipeWire session.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "audio/capture/capture.h"
#include "audio/device/device_lists.h"
#include "audio/playback/playback.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/sample_collector.h"

namespace tavrin::audio::device {
namespace {

using namespace std::chrono_literals;

// Only this process's nodes: other tests share the server.
std::vector<DeviceInfo> ours(const std::vector<DeviceInfo>& all, const std::string& suffix) {
  // Keeps the order of the full list, so the comparisons below check order as well as content.
  std::vector<DeviceInfo> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [&](const DeviceInfo& d) { return d.id.ends_with(suffix); });
  return out;
}

// The nodes every test here lists, made once.
class DevicesOnServer : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of the suite. A failed assertion leaves the
  // function at that point, so the later nodes are then not made.
  static void SetUpTestSuite() {
    const auto session = testing::PipewireSession::from_env();
    ASSERT_TRUE(session) << "run inside tests/support/pipewire-session";
    ASSERT_TRUE(session->create_node(desk_, 2, "Audio/Sink", "Desk Speakers"));
    // The empty description is deliberate input: the tests expect this sink to be labelled with
    // its node name.
    ASSERT_TRUE(session->create_node(bare_, 2, "Audio/Sink", ""));
    ASSERT_TRUE(session->create_tone_source(mic_, "Desk Mic"));
    // Not a plain source: never a device.
    ASSERT_TRUE(session->create_node(testing::unique_name("virtual"), 1, "Audio/Source/Virtual"));
  }
  // Repeated for each test, because a fatal failure here keeps the test body from running without
  // a session.
  void SetUp() override { ASSERT_TRUE(testing::PipewireSession::from_env()); }

  // The generated name without its first five characters, "test.". ours() depends on the names
  // below ending in this same text.
  inline static const std::string suffix_ = testing::unique_name("").substr(std::string("test.").size());
  inline static const std::string desk_ = testing::unique_name("desk");
  inline static const std::string bare_ = testing::unique_name("bare");
  inline static const std::string mic_ = testing::unique_name("mic");
};

TEST_F(DevicesOnServer, SourcesThenMonitorsAndEverySinkAsAnOutput) {
  // The program's own streams run meanwhile; they are streams, not devices.
  testing::SampleCollector got(48000 * 2 * 10);
  auto capture =
      capture::linux_os::Capture::start_sink_monitor(desk_, [&got](std::span<const float> b) { got.push(b); });
  ASSERT_TRUE(capture);
  // Also outlives the stream whose callback refers to it; atomic, since the callback may run on
  // another thread while the test reads it.
  std::atomic<int> fills{0};
  // Reports nothing written each time: the stream only has to run, and the count shows that it
  // does.
  auto playback = playback::Playback::start(bare_, [&fills](std::span<float>) -> std::size_t {
    ++fills;
    return 0;
  });
  ASSERT_TRUE(playback);
  // Both callbacks must have run before the listing, or the check that streams are left out could
  // pass merely because none existed yet.
  ASSERT_TRUE(testing::wait_until([&] { return got.calls() > 0 && fills.load() > 0; }, 15s));

  const auto inputs = list_input_devices();
  ASSERT_TRUE(inputs) << inputs.error().display();
  // The source comes first although it was created after both sinks. The sink without a
  // description shows its node name even inside the monitor label.
  EXPECT_EQ(ours(*inputs, suffix_), (std::vector<DeviceInfo>{
                                        {mic_, "Desk Mic", DeviceKind::Input},
                                        {"monitor:" + desk_, "Desk Speakers (Monitor)", DeviceKind::Input},
                                        {"monitor:" + bare_, bare_ + " (Monitor)", DeviceKind::Input},
                                    }));
  // Looks at the whole list, other tests' nodes included: once the first monitor appears, no plain
  // source may follow.
  const auto first_monitor = std::find_if(inputs->begin(), inputs->end(),
                                          [](const DeviceInfo& d) { return d.id.starts_with("monitor:"); });
  EXPECT_TRUE(std::all_of(first_monitor, inputs->end(), [](const DeviceInfo& d) { return d.id.starts_with("monitor:"); }));

  const auto outputs = list_output_devices();
  ASSERT_TRUE(outputs) << outputs.error().display();
  EXPECT_EQ(ours(*outputs, suffix_), (std::vector<DeviceInfo>{{desk_, "Desk Speakers", DeviceKind::Output},
                                                             {bare_, bare_, DeviceKind::Output}}));

  // Our streams' nodes are named after the program.
  const std::string program = program_invocation_short_name;
  // Pointers let one loop cover both lists without copying them.
  for (const auto* list : {&*inputs, &*outputs}) {
    for (const auto& d : *list) EXPECT_FALSE(d.id.find(program) != std::string::npos) << d.id;
  }
}

// Finding nothing counts as success with an empty list, not as an error.
TEST_F(DevicesOnServer, ClassWithoutNodesIsAnEmptyList) {
  const auto nodes = pw_enum::nodes_by_class("Audio/Sink/Nothing");
  ASSERT_TRUE(nodes) << nodes.error().display();
  EXPECT_TRUE(nodes->empty());
  // A class that only begins like a listed one is not that class.
  const auto sources = pw_enum::nodes_by_class("Audio/Sourc");
  ASSERT_TRUE(sources);
  EXPECT_TRUE(sources->empty());
}

// Runs the tool as a separate process with its output in a file, then looks for this suite's sink
// in both printed lists.
TEST_F(DevicesOnServer, EngineToolPrintsBothLists) {
  const std::string out = testing::temp_path("devices.json");
  const char* bin = std::getenv("TAVRIN_BINARY_DIR");
  // Must come before the path is built, since making a std::string from a null pointer is
  // undefined.
  ASSERT_NE(bin, nullptr);
  // Removes a leftover from an earlier run, which could otherwise satisfy the checks below.
  std::remove(out.c_str());
  {
    // The inner scope ends the child object before the file is read; the tool has 20 s to exit
    // with 0.
    testing::ChildProcess tool({std::string(bin) + "/tools/tavrin-engine", "devices"}, out);
    ASSERT_TRUE(tool.started());
    EXPECT_EQ(tool.wait(20s), 0);
  }
  std::ifstream file(out);
  std::string line;
  bool found = false;
  while (std::getline(file, line)) {
    // Other output lines are passed over, so only a line starting with the "inputs" key is parsed
    // as JSON.
    if (!line.starts_with("{\"inputs\":")) continue;
    const auto doc = nlohmann::ordered_json::parse(line);
    found = true;
    // Compares whole objects, so id, label and kind must all match in one entry.
    EXPECT_NE(std::find(doc["inputs"].begin(), doc["inputs"].end(),
                        to_json(DeviceInfo{"monitor:" + desk_, "Desk Speakers (Monitor)", DeviceKind::Input})),
              doc["inputs"].end());
    EXPECT_NE(std::find(doc["outputs"].begin(), doc["outputs"].end(),
                        to_json(DeviceInfo{desk_, "Desk Speakers", DeviceKind::Output})),
              doc["outputs"].end());
  }
  // Without this the test would pass when no line matched, as the checks in the loop would not
  // run.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tavrin::audio::device
