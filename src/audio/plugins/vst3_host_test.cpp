// VST3 instances of the TestFx module: creation variants and their failures, bus negotiation,
// set-up, state and teardown order, as seen by the plugin's own log of host calls.

#include "audio/plugins/vst3_host.h"

#include <gtest/gtest.h>

#include <cstring>

#include "logs/capture.h"
#include "tests/support/log_filter.h"
#include "tests/support/test_fx.h"

namespace tavrin::audio::plugins::vst3_host {
namespace {

namespace fx = testing::test_fx;

Vst3Instance make(const std::string& cid) {
  auto made = Vst3Instance::create(fx::bundle(), cid);
  if (!made) ADD_FAILURE() << made.error();
  return std::move(*made);
}

auto alive_flag() { return std::make_shared<std::atomic<bool>>(true); }

// The two strings are the exact call logs expected, where the prefix c, e or s names the object
// that was called.
struct Variant {
  std::string cid;
  bool connected;
  std::string created;    // the host's calls while creating
  std::string torn_down;  // and while tearing down
};

// Compares complete logs, so an extra, missing or reordered host call fails the test. The variants
// cover joined halves, separate halves without connection points, and one object playing both
// roles.
TEST(Vst3Instance, CreationAndTeardownOfEachKindOfPlugin) {
  const Variant variants[] = {
      {fx::SEPARATE, true, "c.initialize(1);e.initialize(1);c.connect;e.connect;e.setComponentState(0.5);",
       "c.setProcessing(0);c.setActive(0);c.disconnect;e.disconnect;e.terminate;e.setComponentHandler(0);"
       "c.terminate;c.freed;e.freed;"},
      {fx::NO_POINT, true, "c.initialize(1);e.initialize(1);e.setComponentState(0.5);",
       "c.setProcessing(0);c.setActive(0);e.terminate;e.setComponentHandler(0);c.terminate;c.freed;e.freed;"},
      // One object is both halves: not connected to itself, terminated once.
      {fx::SINGLE, false, "s.initialize(1);s.setComponentState;",
       "s.setProcessing(0);s.setActive(0);s.terminate;s.setComponentHandler(0);s.freed;"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.cid);
    {
      auto module = vst3_backend::Vst3Module::open(fx::bundle());  // keeps the probes reachable
      ASSERT_TRUE(module);
      // Starts the log afresh so that it holds the creation calls alone.
      fx::clear_calls();
      {
        // The inner scope ends the instance's life while the module above is still open, so the
        // log and object count can be read after teardown.
        auto instance = make(v.cid);
        EXPECT_EQ(instance.connected(), v.connected);
        EXPECT_EQ(fx::calls(), v.created);
        {
          // The node holds a reference to the processor, so it has its own scope and is gone
          // before the instance is torn down.
          auto node = instance.activate(48000, 1024, 2, param_ring::ParamRing::create(), alive_flag());
          ASSERT_TRUE(node) << node.error();
        }
        // Drops the activation calls, leaving only teardown to compare.
        fx::clear_calls();
      }
      EXPECT_EQ(fx::calls(), v.torn_down);
      EXPECT_EQ(fx::live_objects(), 0);
    }
    // Checked after both the instance and the test's own module have gone; a reference left behind
    // by either would keep the library loaded.
    EXPECT_FALSE(fx::loaded()) << "the instance held the module to the end";
  }
}

TEST(Vst3Instance, CreationFailuresNameTheirCause) {
  const std::string broken = (fx::vst3_dir() / "Broken.vst3").string();
  // The first id has the right length, 32 characters, but is not all hex digits; the second is one
  // digit short. The third parses, so it gets as far as the factory, which refuses it.
  const std::pair<std::string, std::string> cases[] = {
      {"not-hex-0123456789ABCDEF01234567", "not-hex-0123456789ABCDEF01234567: not a class id"},
      {"0123456789ABCDEF0123456789ABCDE", "0123456789ABCDEF0123456789ABCDE: not a class id"},
      {"00000000000000000000000000000000", "00000000000000000000000000000000: factory refused to create the component"},
  };
  for (const auto& [cid, error] : cases) {
    auto made = Vst3Instance::create(fx::bundle(), cid);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), error);
  }
  EXPECT_FALSE(fx::loaded()) << "a failed creation keeps nothing loaded";
  // The module fails to open before the class id is looked at, so the error starts with the path
  // and not with the id.
  auto made = Vst3Instance::create(broken, fx::SEPARATE);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), broken + ": ModuleEntry refused to initialise the module");
}

// For a given node width, the channels the node should end up with and the offers expected on the
// way there.
struct Layout {
  std::string cid;
  std::size_t width;
  std::uint32_t channels;  // 0: the activation fails
  std::string offers;
};

// Width 6 on a stereo-only plugin shows a refused 3f followed by an accepted 3. Width 9 has no
// arrangement, so its log starts with the stereo offer. The plugin without inputs is told 0 input
// buses and still accepts 637 for its output.
TEST(Vst3Instance, BusLayoutFallsBackToStereo) {
  const Layout layouts[] = {
      {fx::SEPARATE, 6, 6, "c.setBusArrangements(3f,1,1);"},
      {fx::SEPARATE, 1, 1, "c.setBusArrangements(80000,1,1);"},
      {fx::SEPARATE, 8, 8, "c.setBusArrangements(63f,1,1);"},
      {fx::STEREO_ONLY, 6, 2, "c.setBusArrangements(3f,1,1);c.setBusArrangements(3,1,1);"},
      {fx::STEREO_ONLY, 9, 2, "c.setBusArrangements(3,1,1);"},
      {fx::NO_INPUT, 7, 7, "c.setBusArrangements(637,0,1);"},
      {fx::NO_LAYOUT, 6, 0, "c.setBusArrangements(3f,1,1);c.setBusArrangements(3,1,1);"},
  };
  // The fallback message is logged at debug level, so the filter has to let it through for the
  // capture to see it.
  const testing::ScopedLogFilter debug("debug");
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.cid + " width " + std::to_string(l.width));
    logs::Capture capture;
    auto instance = make(l.cid);
    fx::clear_calls();
    auto node = instance.activate(48000, 1024, l.width, param_ring::ParamRing::create(), alive_flag());
    const std::string log = fx::calls();
    // Only the start of the log is compared, because a successful activation goes on with more
    // calls.
    EXPECT_EQ(log.substr(0, l.offers.size()), l.offers);
    if (l.channels == 0) {
      ASSERT_FALSE(node);
      EXPECT_EQ(node.error(), "plugin refused both a 6-channel and a stereo bus layout");
      continue;
    }
    ASSERT_TRUE(node) << node.error();
    EXPECT_EQ(node->channels(), l.channels);
    // The message is expected exactly when the widths differ, so its absence is checked for
    // accepted layouts too.
    const bool fell_back = l.channels != l.width;
    EXPECT_EQ(capture.has("vst3: plugin would not take the node's width; driving it per pair"), fell_back);
    if (fell_back) {
      for (const auto& line : capture.lines())
        if (line.message.starts_with("vst3: plugin would not take")) {
          EXPECT_NE(line.message.find("channels=" + std::to_string(l.width)), std::string::npos) << line.message;
          EXPECT_NE(line.message.find("accepted=2"), std::string::npos) << line.message;
        }
    }
  }
}

// The exact log pins the order: layout, bus activation, set-up, active, processing. The sample
// rate differs from the other tests' 48000, so a fixed value would show up here.
TEST(Vst3Instance, ActivationSetsUpRealtimeProcessingOnTheMainBuses) {
  auto instance = make(fx::SEPARATE);
  fx::clear_calls();
  auto node = instance.activate(44100, 1024, 2, param_ring::ParamRing::create(), alive_flag());
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(fx::calls(),
            "c.setBusArrangements(3,1,1);c.activateBus(0,0,1);c.activateBus(1,0,1);"
            "c.setupProcessing(0,0,1024,44100);c.setActive(1);c.setProcessing(1);");
}

// The test plugin's state is one double, stored as its 8 raw bytes in the machine's own byte
// order.
std::vector<std::uint8_t> bytes_of(double v) {
  std::vector<std::uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

// The two halves get different values, 0.75 and 0.125, so swapped or shared bytes would be
// noticed. The log also proves the rewind: the controller reads 0.75 from the stream the component
// has just read.
TEST(Vst3Instance, StateRoundTrip) {
  auto first = make(fx::SEPARATE);
  Vst3Instance::State changed{bytes_of(0.75), bytes_of(0.125)};
  fx::clear_calls();
  ASSERT_TRUE(first.restore_state(changed));
  EXPECT_EQ(fx::calls(), "c.setState;e.setComponentState(0.75);e.setState;");
  auto saved = first.save_state();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->component, bytes_of(0.75));
  EXPECT_EQ(saved->controller, bytes_of(0.125));

  // Without controller bytes the controller only learns the component's state.
  auto second = make(fx::SEPARATE);
  fx::clear_calls();
  ASSERT_TRUE(second.restore_state({bytes_of(0.25), {}}));
  EXPECT_EQ(fx::calls(), "c.setState;e.setComponentState(0.25);");
  // A component that cannot read its bytes refuses them; the controller is not told.
  fx::clear_calls();
  // Three bytes are too few for a double. The controller's bytes are valid here, which shows that
  // the component's refusal alone stops the restore.
  EXPECT_FALSE(second.restore_state({{1, 2, 3}, bytes_of(0.5)}));
  EXPECT_EQ(fx::calls(), "c.setState;");

  // A controller whose getState fails gives empty bytes, not a failure.
  auto failing = make(fx::FAILING_CONTROLLER_STATE);
  auto partial = failing.save_state();
  ASSERT_TRUE(partial);
  // This instance was never given a state, so 0.5 is the value the plugin starts with.
  EXPECT_EQ(partial->component, bytes_of(0.5));
  EXPECT_TRUE(partial->controller.empty());
}

}  // namespace
}  // namespace tavrin::audio::plugins::vst3_host
