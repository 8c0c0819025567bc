// The VST3 host over TestFx, with a main thread of the test's own behind the process-wide
// application handle: activation and its errors, saved state texts, queries by node id, editor
// edits reaching the audio node, and instances torn down only by the first tick after their node
// is gone.

#include "audio/plugins/vst3_registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <variant>

#include "audio/plugins/main_thread.h"
#include "audio/plugins/vst3_module.h"
#include "lib/panic_hook.h"
#include "logs/capture.h"
#include "tests/support/main_loop_handle.h"
#include "tests/support/test_fx.h"
#include "tests/support/wait.h"

namespace tavrin::audio::plugins::vst3_registry {
namespace {

namespace fx = testing::test_fx;
using host_api::HostedNode;
using host_api::PluginActivation;

class Vst3Registry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static auto loop = std::make_shared<testing::MainLoopHandle>();
    lib::APP_HANDLE.set(loop);
  }
  void SetUp() override {
    // The module stays loaded through each test, so the probes can read the plugin's log.
    module_.emplace(std::move(*vst3_backend::Vst3Module::open(fx::bundle())));
    clear_calls();
  }
  void TearDown() override {
    for (const char* id : {"a", "b"}) host().forget(id);
    tick();
    EXPECT_EQ(fx::live_objects(), 0) << "every instance was torn down";
    module_.reset();
  }

  static host_api::PluginHost& host() { return vst3_host(); }
  // The host calls the plugin on the main thread only, and the ticker's teardowns may write the
  // plugin's call log there at any time: the log is read and cleared on that thread too.
  static std::string calls() {
    return main_thread::run([] { return std::string(fx::calls()); }).value();
  }
  static void clear_calls() {
    ASSERT_TRUE(main_thread::run([] {
      fx::clear_calls();
      return std::monostate{};
    }));
  }
  static void tick() {
    ASSERT_TRUE(main_thread::run([] {
      host().tick_and_reclaim();
      return 0;
    }));
  }
  static PluginActivation request(std::string node_id, std::string cid = fx::SEPARATE, bool register_it = true) {
    PluginActivation r;
    r.node_id = std::move(node_id);
    r.path = fx::bundle().string();
    r.plugin_id = std::move(cid);
    r.ring = param_ring::ParamRing::create();
    r.register_instance = register_it;
    return r;
  }
  static HostedNode activate(PluginActivation r) {
    auto node = host().activate(std::move(r));
    if (!node) throw std::runtime_error(node.error());
    return std::move(*node);
  }

  std::optional<vst3_backend::Vst3Module> module_;
};

std::vector<float> block_of(float v) { return std::vector<float>(2048, v); }

// A shell that names one window's native handle and does nothing else.
class WindowNamer final : public commands::AppHandle {
 public:
  explicit WindowNamer(std::expected<commands::NativeWindow, std::string> native) : native_(std::move(native)) {}
  bool emit(std::string_view, const nlohmann::json&) noexcept override { return true; }
  std::expected<commands::NativeWindow, std::string> native_window(std::string_view) noexcept override {
    return native_;
  }

 private:
  std::expected<commands::NativeWindow, std::string> native_;
};

TEST_F(Vst3Registry, ARegisteredInstanceAnswersByNodeId) {
  auto node = std::make_optional(activate(request("a")));
  EXPECT_EQ(node->kind(), HostedNode::Kind::Vst3);
  EXPECT_EQ(node->channels(), 2u);

  const auto status = host().status("a");
  EXPECT_EQ(status.path, fx::bundle().string());
  EXPECT_TRUE(status.has_editor) << "the separate pair's controller makes a view";

  const auto params = host().params("a");
  ASSERT_EQ(params.size(), 2u) << "the hidden parameter is left out";
  EXPECT_EQ(params[0], (host_api::PluginParamInfo{100, "Gain", 0.0, 1.0, 0.5, 0.5, false, false}));
  EXPECT_EQ(params[1], (host_api::PluginParamInfo{102, "Mode \u00e9", 0.0, 1.0, 0.25, 0.0, true, true}));

  // Kept to the end: its teardown by a tick would write the call log read below.
  auto single = std::make_optional(activate(request("b", fx::SINGLE)));
  EXPECT_FALSE(host().status("b").has_editor);
  struct Case {
    std::string node;
    std::expected<commands::NativeWindow, std::string> native;
    std::string error;
  };
  using Kind = commands::NativeWindow::Kind;
  const Case cases[] = {
      {"b", commands::NativeWindow{Kind::Xlib, 0x1234}, "vst3 b: plugin has no editor"},
      {"nobody", commands::NativeWindow{Kind::Xcb, 0x1234}, "vst3 nobody: no plugin loaded"},
      {"a", std::unexpected(std::string("gone")), "vst3 a: window handle: gone"},
      {"a", commands::NativeWindow{Kind::Wayland, 1}, "vst3 a: VST3 editors need an X11 or Win32 window, got Wayland"},
  };
  for (const Case& c : cases) {
    WindowNamer namer(c.native);
    EXPECT_EQ(host().embed_editor(c.node, editor::WindowHandle(&namer, "w")).error(), c.error);
  }

  clear_calls();
  EXPECT_TRUE(host().notify_param_changed("a", 100, 0.75));
  EXPECT_EQ(calls(), "e.setParamNormalized(100,0.75);");

  // 0.5 as a little-endian double is 00 00 00 00 00 00 E0 3F, 0.75 is ... E8 3F.
  EXPECT_EQ(host().save_state("a").value(), fx::SEPARATE + "|AAAAAAAA4D8=.AAAAAAAA6D8=");
}

TEST_F(Vst3Registry, UnknownNodesGetNeutralAnswers) {
  EXPECT_EQ(host().status("nobody"), host_api::PluginStatus{});
  EXPECT_TRUE(host().params("nobody").empty());
  EXPECT_EQ(host().save_state("nobody").value(), std::nullopt);
  EXPECT_TRUE(host().notify_param_changed("nobody", 100, 0.1));
  host().forget("nobody");
  EXPECT_EQ(calls(), "");
}

TEST_F(Vst3Registry, ActivationErrorsNameNodePathAndCause) {
  const std::string path = fx::bundle().string();
  const std::pair<std::string, std::string> cases[] = {
      {"xyz", "vst3 a [" + path + "]: xyz: not a class id"},
      {fx::SYNTH, "vst3 a [" + path + "]: " + fx::SYNTH + ": factory refused to create the component"},
      {fx::NO_LAYOUT, "vst3 a [" + path + "]: plugin refused both a 2-channel and a stereo bus layout"},
  };
  for (const auto& [cid, error] : cases) {
    auto node = host().activate(request("a", cid));
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error(), error);
    EXPECT_EQ(host().status("a"), host_api::PluginStatus{}) << "nothing registered";
  }
  EXPECT_EQ(fx::live_objects(), 0) << "a failed activation tears down what it made at once";
  auto missing = host().activate([] {
    auto r = request("a");
    r.path = "/nonexistent/Nothing.vst3";
    return r;
  }());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("vst3 a [/nonexistent/Nothing.vst3]: /nonexistent/Nothing.vst3: "))
      << missing.error();
}

struct StateCase {
  std::string name;
  std::string text;
  std::string warning;  // empty: none
  std::string calls;    // the plugin's state calls at activation
};

TEST_F(Vst3Registry, SavedStateTexts) {
  const std::string id = fx::SEPARATE;
  const std::string sync = "e.setComponentState(0.5);";
  const StateCase cases[] = {
      {"both halves", id + "|AAAAAAAA6D8=.AAAAAAAAwD8=", "", "c.setState;e.setComponentState(0.75);e.setState;"},
      {"no controller part", id + "|AAAAAAAA6D8=.", "", "c.setState;e.setComponentState(0.75);"},
      {"another plugin's", "OTHER|AAAAAAAA6D8=.", "", ""},
      {"no bar", "AAAAAAAA6D8=.", "", ""},
      {"no dot", id + "|AAAAAAAA6D8=", "saved state is not a vst3 blob", ""},
      {"unpadded", id + "|AAAAAAAA6D8.", "saved state is not base64: ", ""},
      {"url alphabet", id + "|AAAAAAAA6D8=.AA-_", "saved state is not base64: ", ""},
      {"refused by the component", id + "|AAEC.", "component rejected its saved state", "c.setState;"},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Capture capture;
    auto r = request("a");
    r.state = c.text;
    clear_calls();
    auto node = activate(std::move(r));
    std::string log = calls();
    log = log.substr(log.find(sync) + sync.size());
    EXPECT_EQ(log.substr(0, log.find("e.setComponentHandler")), c.calls);
    bool warned = false;
    for (const auto& line : capture.lines()) {
      if (!line.message.starts_with("vst3: saved state rejected, using defaults")) continue;
      warned = true;
      EXPECT_NE(line.message.find("node_id=\"a\""), std::string::npos) << line.message;
      EXPECT_NE(line.message.find("err=\"" + c.warning), std::string::npos) << line.message;
    }
    EXPECT_EQ(warned, !c.warning.empty());
    EXPECT_TRUE(node.channels() == 2u) << "activation went on";
  }
}

TEST_F(Vst3Registry, StateSurvivesARoundTripAlsoWithoutControllerState) {
  for (const std::string& cid : {fx::SEPARATE, fx::FAILING_CONTROLLER_STATE}) {
    SCOPED_TRACE(cid);
    auto r = request("a", cid);
    r.state = cid + "|AAAAAAAA0D8=.";  // a gain of 0.25
    auto first = activate(std::move(r));
    const auto saved = host().save_state("a").value();
    ASSERT_TRUE(saved);
    if (cid == fx::FAILING_CONTROLLER_STATE) {
      EXPECT_EQ(*saved, cid + "|AAAAAAAA0D8=.");
    }
    auto again = request("b", cid);
    again.state = *saved;
    auto second = activate(std::move(again));
    EXPECT_EQ(host().save_state("b").value(), saved);
    auto block = block_of(1.0f);
    second.process(block, 1024);
    EXPECT_EQ(block[0], 0.5f) << "the restored gain of 0.25 doubles to 0.5";
  }
}

TEST_F(Vst3Registry, AnEditorEditReachesTheNodeInTheNextBlock) {
  logs::Capture capture;
  auto node = activate(request("a"));
  ASSERT_TRUE(main_thread::run([] { return fx::perform_edit(fx::GAIN_PARAM, 0.25); }).value());
  auto block = block_of(0.5f);
  node.process(block, 1024);
  ASSERT_EQ(fx::queue_count(), 1);
  EXPECT_EQ(fx::queue(0)->value, 0.25);
  EXPECT_EQ(block[0], 0.25f) << "gain 0.5 in the same block";
  node.process(block, 1024);
  EXPECT_EQ(fx::queue_count(), 0);

  ASSERT_TRUE(main_thread::run([] { return fx::restart(1 << 3); }).value());
  bool logged = false;
  for (const auto& line : capture.lines())
    logged |= line.message == "vst3: plugin asked for a restart, ignored flags=8";
  EXPECT_TRUE(logged);
}

TEST_F(Vst3Registry, InstancesAreTornDownByTheFirstTickAfterTheirNodeIsGone) {
  auto torn_down = [] { return calls().find("c.terminate;") != std::string::npos; };
  {
    // Replaced by a second registering activation: the old one waits for its node.
    auto first = std::make_optional(activate(request("a")));
    auto second = activate(request("a"));
    clear_calls();
    tick();
    EXPECT_FALSE(torn_down());
    first.reset();
    tick();
    EXPECT_TRUE(torn_down());
    EXPECT_EQ(calls(),
              "c.setProcessing(0);c.setActive(0);c.disconnect;e.disconnect;e.terminate;"
              "e.setComponentHandler(0);c.terminate;c.freed;e.freed;");
    EXPECT_EQ(host().status("a").path, fx::bundle().string()) << "the second one is registered";
    // Cleared while the node lives: the ticker may tear the instance down before tick() below.
    clear_calls();
  }
  tick();
  EXPECT_TRUE(torn_down()) << "a registered slot whose node is gone is taken out";
  EXPECT_EQ(host().status("a"), host_api::PluginStatus{});

  {
    // Forgotten while its node runs: kept until the node is dropped.
    auto node = std::make_optional(activate(request("b")));
    host().forget("b");
    EXPECT_EQ(host().status("b"), host_api::PluginStatus{});
    clear_calls();
    tick();
    tick();
    EXPECT_FALSE(torn_down());
    auto block = block_of(0.5f);
    node->process(block, 1024);
    EXPECT_EQ(block[0], 0.5f) << "still processing";
    node.reset();
    tick();
    EXPECT_TRUE(torn_down());
  }
  {
    // Unregistered instances serve their node and cannot be found by id.
    auto node = std::make_optional(activate(request("a", fx::SINGLE, false)));
    EXPECT_EQ(host().status("a"), host_api::PluginStatus{});
    clear_calls();
    tick();
    EXPECT_EQ(calls(), "");
    node.reset();
    tick();
    EXPECT_NE(calls().find("s.terminate;"), std::string::npos);
  }
}

using testing::wait_until;

TEST_F(Vst3Registry, OnAnOffloadWorkerTheNodeAddsOneBlockToThePluginsLatency) {
  EXPECT_EQ(host_api::HostedEffect::create(activate(request("a", fx::MONO_OUT)), false).latency(), 64u);
  auto effect = host_api::HostedEffect::create(activate(request("b", fx::MONO_OUT)), true);
  ASSERT_TRUE(effect.offloaded());
  EXPECT_EQ(effect.latency(), 64u + 1024u);
  // Block n comes back through the plugin (unity gain, left channel on both) as the output of n + 1.
  for (int n = 0; n < 4; ++n) {
    if (n > 0) {
      ASSERT_TRUE(wait_until([&] { return effect.returned() >= 2048; })) << n;
    }
    std::vector<float> samples(2048);
    for (std::size_t i = 0; i < samples.size(); i += 2) {
      samples[i] = static_cast<float>(n + 1) / 10.0f;
      samples[i + 1] = -1.0f;
    }
    effect.process(samples, 1024);
    const float expected = n == 0 ? 0.0f : static_cast<float>(n) / 10.0f;
    EXPECT_FLOAT_EQ(samples[2046], expected) << n;
    EXPECT_FLOAT_EQ(samples[2047], expected) << n;
  }
}

TEST_F(Vst3Registry, ADroppedAnswerLeavesTheInstanceToTheNextTick) {
  // Activation on the main thread itself, its node dropped there at once. The ticker may tear the
  // instance down before tick() below, so the log is not cleared in between.
  ASSERT_TRUE(main_thread::run([] {
                auto node = activate_on_main(request("a"));
                return node.has_value();
              }).value());
  tick();
  EXPECT_NE(calls().find("c.terminate;"), std::string::npos);
  EXPECT_EQ(host().status("a"), host_api::PluginStatus{});
}

}  // namespace
}  // namespace tavrin::audio::plugins::vst3_registry
