// One plugin node switching format through the plugin registry: the CLAP host's registered
// instance is retired before the VST3 activation runs, whether or not that activation succeeds.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "audio/plugins/clap_registry.h"
#include "audio/plugins/main_thread.h"
#include "audio/plugins/registry.h"
#include "audio/plugins/vst3_registry.h"
#include "lib/panic_hook.h"
#include "tests/support/main_loop_handle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_fx.h"

namespace tavrin::audio::plugins::registry {
namespace {

namespace fs = std::filesystem;
namespace fx = testing::test_fx;

class FormatSwitch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so the loop lives on after this function returns and past the suite's tear-down.
    static auto loop = std::make_shared<testing::MainLoopHandle>();
    lib::APP_HANDLE.set(loop);
    // The plugin directories: CLAP_PATH names the built CLAP libraries, $HOME/.vst3 leads to the
    // built VST3 bundles.
    home_dir_ = std::make_unique<tavrin::testing::TempDir>();
    home_ = home_dir_->path();
    // With HOME pointing at the temporary directory, this link is what leads a search of .vst3 to
    // the built bundles.
    fs::create_symlink(fx::vst3_dir(), home_ / ".vst3");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("CLAP_PATH", (fx::vst3_dir().parent_path() / "clap").c_str(), 1);
  }
  static void TearDownTestSuite() { home_dir_.reset(); }

  // The node id is the same in every request, so a second activation in a test meets the instance
  // the first one registered. Without register_instance there would be no registered instance to
  // retire.
  static host_api::PluginActivation request(std::string path, std::string plugin_id) {
    host_api::PluginActivation r;
    r.node_id = "n";
    r.path = std::move(path);
    r.plugin_id = std::move(plugin_id);
    r.ring = param_ring::ParamRing::create();
    r.register_instance = true;
    return r;
  }
  static std::string clap_library() { return (fx::vst3_dir().parent_path() / "clap" / "tavrin_test.clap").string(); }
  // Ticks both hosts on the main thread, where retired instances are destroyed. A failed assertion
  // here ends only this helper, not the test that called it.
  static void tick() {
    ASSERT_TRUE(main_thread::run([] {
      clap_registry::clap_host().tick_and_reclaim();
      vst3_registry::vst3_host().tick_and_reclaim();
      return 0;
    }));
  }

  static inline std::unique_ptr<tavrin::testing::TempDir> home_dir_;
  static inline fs::path home_;
};

// Drops the error text; a test that checks the wording keeps the expected value itself.
std::optional<host_api::HostedNode> node_of(std::expected<host_api::HostedNode, std::string> activated) {
  if (!activated) return std::nullopt;
  return std::move(*activated);
}

TEST_F(FormatSwitch, ClapToVst3RetiresTheClapInstance) {
  auto& clap = clap_registry::clap_host();
  auto& vst3 = vst3_registry::vst3_host();
  auto clap_node = node_of(activate(PluginFormat::Clap, request(clap_library(), "gain")));
  ASSERT_TRUE(clap_node);
  EXPECT_EQ(for_node("n"), &clap);
  EXPECT_TRUE(clap.status("n").path);

  auto vst3_node = node_of(activate(PluginFormat::Vst3, request(fx::bundle().string(), fx::SEPARATE)));
  ASSERT_TRUE(vst3_node);
  EXPECT_EQ(for_node("n"), &vst3);
  // A default status has no path and no editor, so one comparison covers both.
  EXPECT_EQ(clap.status("n"), host_api::PluginStatus{}) << "the CLAP instance left its slot";
  EXPECT_EQ(vst3.status("n").path, fx::bundle().string());

  // The retired CLAP node still runs until it is dropped.
  std::vector<float> block(2048, 0.5f);
  // 2048 samples are 1024 frames of two channels, one full block.
  clap_node->process(block, 1024);
  // Both audio nodes go before the tick, because a host reclaims an instance only once its node
  // has cleared the alive flag. The forget call retires the VST3 instance, which is still
  // registered at this point.
  clap_node.reset();
  vst3_node.reset();
  forget("n");
  tick();
  EXPECT_EQ(for_node("n"), nullptr);
}

TEST_F(FormatSwitch, AFailedVst3ActivationStillRetiresTheClapInstance) {
  auto& clap = clap_registry::clap_host();
  auto clap_node = node_of(activate(PluginFormat::Clap, request(clap_library(), "gain")));
  ASSERT_TRUE(clap_node);

  auto vst3_node = activate(PluginFormat::Vst3, request(fx::bundle().string(), fx::NO_LAYOUT));
  ASSERT_FALSE(vst3_node);
  // Compares only the end of the message, leaving any text in front of it free to change.
  EXPECT_TRUE(vst3_node.error().ends_with("plugin refused both a 2-channel and a stereo bus layout"))
      << vst3_node.error();
  EXPECT_EQ(clap.status("n"), host_api::PluginStatus{});
  // The failed activation registered nothing and the CLAP instance is already retired, so no host
  // answers for the node.
  EXPECT_EQ(for_node("n"), nullptr);
  clap_node.reset();
  tick();
}

TEST_F(FormatSwitch, AVst3BundleOutsideThePluginDirectoriesIsNotLoaded) {
  const fs::path outside = home_ / "elsewhere" / "TestFx.vst3";
  const fs::path library = outside / "Contents" / "x86_64-linux" / "TestFx.so";
  fs::create_directories(library.parent_path());
  // The bundle gets a copy of the real test library, so the refusal cannot be put down to a
  // missing file.
  fs::copy_file(fx::library(), library, fs::copy_options::overwrite_existing);
  auto node = activate(PluginFormat::Vst3, request(outside.string(), fx::SEPARATE));
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error(), "plugin path " + outside.string() + " is not in a plugin directory");
  // RTLD_NOLOAD gives a handle only if the library is already in the process and never loads it. A
  // handle that does come back holds a reference, hence the dlclose.
  void* loaded = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(loaded, nullptr) << "nothing was loaded";
  if (loaded) dlclose(loaded);
}

}  // namespace
}  // namespace tavrin::audio::plugins::registry
