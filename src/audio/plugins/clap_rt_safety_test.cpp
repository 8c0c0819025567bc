// The audio side of a hosted CLAP plugin allocates nothing and takes no lock: the node's block,
// with a full block's worth of parameter changes to turn into events, and both ends of the
// offloaded form.

#include "audio/plugins/main_thread.h"
#include "audio/plugins/registry.h"
#include "lib/panic_hook.h"
#include "tests/support/build_dirs.h"
#include "tests/support/counting_scope.h"
#include "tests/support/main_loop_handle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace tavrin::audio::plugins {
namespace {

namespace fs = std::filesystem;

fs::path plugin_dir() { return testing::binary_dir() / "tests" / "plugins" / "clap"; }

// Each test activates its own unregistered instance and keeps the sending end of the parameter
// ring, so it can push changes to the node it then processes.
class RtSafety : public ::testing::Test {
 protected:
  // The final 1 makes setenv replace a CLAP_PATH already present in the environment.
  static void SetUpTestSuite() {
    ::setenv("CLAP_PATH", plugin_dir().c_str(), 1);
    // Set once for the suite, before a test activates a plugin, because activation goes through
    // main_thread.
    lib::APP_HANDLE.set(std::make_shared<::tavrin::testing::MainLoopHandle>());
  }

  host_api::HostedNode activate() {
    auto node = registry::activate(PluginFormat::Clap,
                                   host_api::PluginActivation{.node_id = "rt",
                                                              .path = (plugin_dir() / "tavrin_test.clap").string(),
                                                              .load_path = {},
                                                              .plugin_id = "gain",
                                                              .ring = ring_,
                                                              .max_frames = 1024,
                                                              .width = 2,
                                                              .state = std::nullopt,
                                                              .sample_rate = 48000,
                                                              .register_instance = false});
    EXPECT_TRUE(node) << node.error();
    return std::move(*node);
  }

  std::shared_ptr<param_ring::ParamRing> ring_ = param_ring::ParamRing::create();
};

TEST_F(RtSafety, PluginNodeBlockWithSixtyFourChanges) {
  host_api::HostedNode node = activate();
  // 1024 frames of two channels make 2048 samples.
  std::vector<float> block(2048, 0.5f);
  for (int round = 0; round < 3; ++round) {
    // Pushed before the scope opens, so only processing is counted. The 100 values run from 0.5 to
    // 0.599 and outnumber the sixty-four of the test's name; two blocks follow them.
    for (int i = 0; i < 100; ++i) ring_->push(1, 0.5 + i / 1000.0);
    ::tavrin::testing::CountingScope scope;
    node.process(block, 1024);
    node.process(block, 1024);
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(scope.locks(), 0u);
  }
}

TEST_F(RtSafety, HostedProcessorOnTheOffloadWorker) {
  host_api::HostedProcessor processor(activate(), 2);
  std::vector<float> in(2048, 0.25f);
  std::vector<float> out;
  // The capacity is reserved ahead of the scope and clear() keeps it, so refilling 2048 samples
  // needs no allocation.
  out.reserve(2048);
  ring_->push(1, 2.0);
  ::tavrin::testing::CountingScope scope;
  for (int i = 0; i < 3; ++i) {
    out.clear();
    processor.process(in, out);
  }
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_EQ(scope.locks(), 0u);
  EXPECT_EQ(out.size(), 2048u);
  // An input of 0.25 with parameter 1 at 2.0 gives 0.5, exact in binary floating point, so plain
  // equality holds.
  EXPECT_EQ(out[0], 0.5f);
}

TEST_F(RtSafety, OffloadedEffectOnTheOutputWorker) {
  auto effect = host_api::HostedEffect::create(activate(), true);
  // Stops the test here if the effect is not offloaded, since the counts below would then describe
  // another path.
  ASSERT_TRUE(effect.offloaded());
  std::vector<float> block(2048, 0.25f);
  ::tavrin::testing::CountingScope scope;
  for (int i = 0; i < 8; ++i) effect.process(block, 1024);
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_EQ(scope.locks(), 0u);
}

}  // namespace
}  // namespace tavrin::audio::plugins
