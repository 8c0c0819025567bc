// Real third-party plugins: Debian's zam-plugins in their CLAP and VST3 builds, found by the
// scan and hosted through the registry on a main thread of the test's own. Skipped where the
// package is not installed.

#include "audio/plugins/clap_registry.h"
#include "audio/plugins/main_thread.h"
#include "audio/plugins/registry.h"
#include "audio/plugins/scan.h"
#include "audio/plugins/vst3_registry.h"
#include "lib/panic_hook.h"
#include "tests/support/build_dirs.h"
#include "tests/support/main_loop_handle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::audio::plugins {
namespace {

namespace fs = std::filesystem;

// Frames per block; at 48 kHz one block lasts about 21.3 ms. Buffers hold two interleaved
// channels, so 2048 samples.
constexpr std::size_t FRAMES = 1024;

// A few bundles of both formats stand for the whole package.
bool installed() {
  return fs::exists("/usr/lib/vst3/ZamComp.vst3") && fs::exists("/usr/lib/clap/ZamComp.clap") &&
         fs::exists("/usr/lib/vst3/ZamCompX2.vst3") && fs::exists("/usr/lib/clap/ZaMaximX2.clap");
}

// Scans on the first call only and keeps the list for the rest of the process, so every test sees
// the same plugins.
const std::vector<PluginDescriptor>& scanned() {
  static const std::vector<PluginDescriptor> found = [] {
    std::vector<PluginDescriptor> all = clap_backend::ClapBackend().scan_dirs({"/usr/lib/clap"});
    auto vst3 = vst3_backend::Vst3Backend().scan_dirs({"/usr/lib/vst3"});
    all.insert(all.end(), vst3.begin(), vst3.end());
    return all;
  }();
  return found;
}

// The first match wins; without one the result is empty, which the tests assert on before
// activating.
std::optional<PluginDescriptor> named(PluginFormat format, std::string_view name) {
  for (const auto& d : scanned())
    if (d.format == format && d.name == name) return d;
  return std::nullopt;
}

// A loud 440 Hz tone on the channels asked for, the others silent.
std::vector<float> tone(std::size_t block, bool left, bool right) {
  std::vector<float> out(2 * FRAMES);
  for (std::size_t i = 0; i < FRAMES; ++i) {
    // Time runs on from block to block (block 1 starts at 1024 / 48000 s), so consecutive blocks
    // join into one unbroken sine without clicks.
    const double t = static_cast<double>(block * FRAMES + i) / 48000.0;
    const auto v = static_cast<float>(0.9 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
    out[2 * i] = left ? v : 0.0f;
    out[2 * i + 1] = right ? v : 0.0f;
  }
  return out;
}

// Steps over interleaved stereo, so `channel` must be 0 or 1. The tone at amplitude 0.9 gives
// about 0.9 / sqrt(2) = 0.64. An empty buffer would divide zero by zero and give NaN.
double rms(const std::vector<float>& samples, std::size_t channel) {
  double sum = 0.0;
  for (std::size_t i = channel; i < samples.size(); i += 2) sum += double{samples[i]} * double{samples[i]};
  return std::sqrt(sum / static_cast<double>(samples.size() / 2));
}

class ZamPlugins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static auto loop = std::make_shared<testing::MainLoopHandle>();
    lib::APP_HANDLE.set(loop);
    // Set before any test body can call scanned(), whose one scan is kept for good.
    scan::set_child_program(testing::binary_dir() / "tools" / "tavrin-plugins");
  }
  void SetUp() override {
    if (!installed()) GTEST_SKIP() << "zam-plugins is not installed";
  }
  void TearDown() override {
    // Forgetting comes before the reclaiming turn below. An id may be listed twice or already be
    // forgotten by the test itself, so forgetting has to tolerate repeats.
    for (const std::string& id : ids_) registry::forget(id);
    (void)main_thread::run([] {
      clap_registry::clap_host().tick_and_reclaim();
      vst3_registry::vst3_host().tick_and_reclaim();
      return 0;
    });
  }

  std::expected<host_api::HostedNode, std::string> activate(const PluginDescriptor& d) {
    host_api::PluginActivation r;
    // The format is part of the id so that both builds of one plugin stay apart. Activating the
    // same build again reuses the id, which is why a test forgets the earlier instance first.
    r.node_id = d.name + "-" + std::string(format_name(d.format));
    r.path = d.path;
    r.plugin_id = d.plugin_id;
    r.ring = param_ring::ParamRing::create();
    // Kept so that the test can push parameter changes to the running plugin.
    rings_.push_back(r.ring);
    r.register_instance = true;
    // Recorded before activating, so TearDown also covers an activation that fails, and before `r`
    // is moved from.
    ids_.push_back(r.node_id);
    return registry::activate(d.format, std::move(r));
  }

  // Runs `blocks` blocks of the tone through the node; the last output block.
  static std::vector<float> run(host_api::HostedNode& node, bool left, bool right, std::size_t blocks = 48) {
    std::vector<float> samples;
    for (std::size_t b = 0; b < blocks; ++b) {
      samples = tone(b, left, right);
      // Processes in place: the tone goes in and the plugin's output replaces it. With zero blocks
      // nothing runs and the result is empty.
      node.process(samples, FRAMES);
    }
    return samples;
  }

  std::vector<std::string> ids_;
  std::vector<std::shared_ptr<param_ring::ParamRing>> rings_;
};

TEST_F(ZamPlugins, TheScanListsThemInBothFormats) {
  for (const PluginFormat format : {PluginFormat::Clap, PluginFormat::Vst3}) {
    for (const char* name : {"ZamComp", "ZamCompX2", "ZaMaximX2", "ZamEQ2"})
      EXPECT_TRUE(named(format, name)) << name << " " << format_name(format);
  }
}

TEST_F(ZamPlugins, MonoAndSidechainVst3PluginsRunAndChangeTheSignal) {
  for (const char* name : {"ZamComp", "ZamCompX2"}) {
    SCOPED_TRACE(name);
    const auto d = named(PluginFormat::Vst3, name);
    ASSERT_TRUE(d);
    auto node = activate(*d);
    ASSERT_TRUE(node) << node.error();
    EXPECT_EQ(node->channels(), 2u);
    // The threshold at its lowest: the tone is compressed.
    host_api::PluginHost* host = registry::for_node(ids_.back());
    ASSERT_NE(host, nullptr);
    bool set = false;
    for (const auto& p : host->params(ids_.back())) {
      // Leaving out the first letter matches both "Threshold" and "threshold".
      if (p.name.find("hreshold") == std::string::npos) continue;
      rings_.back()->push(p.id, p.min);
      set = true;
    }
    ASSERT_TRUE(set) << "a threshold parameter";
    const auto out = run(*node, true, true);
    // run() feeds blocks 0 to 47 by default, so block 47 is the input that `out` was made from.
    // Change the two together.
    const auto in = tone(47, true, true);
    for (std::size_t c = 0; c < 2; ++c) {
      // Rules out silence, which would pass the compression check below. That check allows at most
      // 0.8 * 0.64, about 0.51.
      EXPECT_GT(rms(out, c), 1e-4) << "sound comes out of channel " << c;
      EXPECT_LT(rms(out, c), 0.8 * rms(in, c)) << "the plugin compresses channel " << c;
    }
  }
}

TEST_F(ZamPlugins, AMonoClapPluginHearsTheRightChannelToo) {
  const auto d = named(PluginFormat::Clap, "ZamComp");
  ASSERT_TRUE(d);
  auto node = activate(*d);
  ASSERT_TRUE(node) << node.error();
  // Only the right channel carries sound. A host that fed the mono input from the left alone would
  // return silence; the one output must also reach both channels.
  const auto out = run(*node, false, true);
  EXPECT_GT(rms(out, 0), 0.01);
  EXPECT_GT(rms(out, 1), 0.01);
}

TEST_F(ZamPlugins, ZaMaximX2IsTornDownWithoutTakingTheProcessDown) {
  // Its CLAP build reports a latency change to the host from its own deactivate, through the
  // host's latency extension, without checking that the host offers one.
  for (const PluginFormat format : {PluginFormat::Clap, PluginFormat::Vst3}) {
    SCOPED_TRACE(format_name(format));
    const auto d = named(format, "ZaMaximX2");
    ASSERT_TRUE(d);
    // Zero blocks tears down an instance that never processed anything, four blocks one that did.
    for (const std::size_t blocks : {std::size_t{0}, std::size_t{4}}) {
      {
        // The inner scope destroys the node before its id is forgotten and the hosts reclaim the
        // instance.
        auto node = activate(*d);
        ASSERT_TRUE(node) << node.error();
        (void)run(*node, true, true, blocks);
      }
      registry::forget(ids_.back());
      // The lambda returns 0, so what is asserted is that the main thread still ran it, not its
      // value.
      ASSERT_TRUE(main_thread::run([] {
        clap_registry::clap_host().tick_and_reclaim();
        vst3_registry::vst3_host().tick_and_reclaim();
        return 0;
      }));
    }
    // Still here; and a new instance starts and processes as the first did.
    auto again = activate(*d);
    // Reuses the id of the instances forgotten above.
    ASSERT_TRUE(again) << again.error();
    EXPECT_GT(rms(run(*again, true, true), 0), 1e-4);
  }
}

}  // namespace
}  // namespace tavrin::audio::plugins
