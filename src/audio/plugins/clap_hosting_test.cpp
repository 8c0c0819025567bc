// CLAP hosting end to end within one process: our test gain plugin activated through the plugin
// registry on a main thread of the test's own, its audio node run here as an audio thread would,
// its timers, callbacks and destruction observed through the library's probe functions.

#include "audio/effects/instantiate_effect.h"
#include "audio/health/health.h"
#include "audio/plugins/clap_registry.h"
#include "audio/plugins/main_thread.h"
#include "audio/plugins/plugin_node.h"
#include "audio/plugins/registry.h"
#include "lib/panic_hook.h"
#include "logs/capture.h"
#include "tests/support/build_dirs.h"
#include "tests/support/main_loop_handle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace tavrin::audio::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host_api::HostedNode;
using host_api::PluginActivation;

fs::path plugin_dir() { return testing::binary_dir() / "tests" / "plugins" / "clap"; }
// Libraries with unusual plugins or entries, kept apart from the ordinary test plugins.
fs::path odd_dir() { return testing::binary_dir() / "tests" / "plugin-extra" / "clap-odd"; }
std::string library(std::string_view name) { return (plugin_dir() / name).string(); }

// Set once by the environment before the first test. It does not own the loop: the shared pointer
// stored in APP_HANDLE keeps it alive.
testing::MainLoopHandle* g_loop = nullptr;

class HostingEnvironment : public ::testing::Environment {
 public:
  // Both directories go into CLAP_PATH before anything activates a plugin, since a library outside
  // the plugin directories is refused. The loop becomes the app handle, so the hosting code finds
  // its main thread there.
  void SetUp() override {
    ::setenv("CLAP_PATH", (plugin_dir().string() + ":" + odd_dir().string()).c_str(), 1);
    auto loop = std::make_shared<testing::MainLoopHandle>();
    g_loop = loop.get();
    lib::APP_HANDLE.set(loop);
  }
};
// Registered during static initialisation, ahead of the test run. GoogleTest takes ownership of
// the object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new HostingEnvironment);

using testing::wait_until;

// A probe of the loaded copy of the test library.
template <typename T>
T probe(const char* name) {
  // RTLD_NOLOAD finds the copy that the host already loaded and never loads one itself, so the
  // probe reads the same counters that the plugin changes. Before the first load every probe gives
  // zero.
  void* handle = ::dlopen(library("tavrin_test.clap").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return T{};
  auto* fn = reinterpret_cast<T (*)()>(::dlsym(handle, name));
  ::dlclose(handle);
  // The handle was only one more reference to a library that the host keeps loaded, so the
  // function can still be called after closing it.
  return fn ? fn() : T{};
}

unsigned long main_pthread() {
  // Asks the loop's own thread for its id, to compare with the thread ids that the test library
  // records.
  return *main_thread::run(g_loop, [] { return static_cast<unsigned long>(pthread_self()); });
}

// Destroys, on the main thread, every instance whose node is gone.
void reclaim_now() {
  (void)main_thread::run(g_loop, [] {
    // Run through the loop and waited for, so the instances that can go are gone when this
    // returns.
    clap_registry::clap_host().tick_and_reclaim();
    return 0;
  });
}

// Each test gets a new ring and a new serial, as GoogleTest builds one fixture object per test.
// The reclaim on both sides keeps destroy counts from leaking between tests, because those
// counters live in the library for the whole process.
class ClapHosting : public ::testing::Test {
 protected:
  // No instance of one test is destroyed during the next.
  void SetUp() override { reclaim_now(); }
  void TearDown() override { reclaim_now(); }

  // The usual case: the gain plugin in stereo at 48000 Hz, with blocks of up to 1024 frames. Tests
  // change single fields of the result. With `registering` false the node is not reachable by its
  // id, which suits tests that only process sound.
  PluginActivation request(std::string_view node_id, bool registering = true, std::size_t width = 2) {
    return PluginActivation{.node_id = std::string(node_id),
                            .path = library("tavrin_test.clap"),
                            .load_path = {},
                            .plugin_id = "gain",
                            .ring = ring_,
                            .max_frames = 1024,
                            .width = width,
                            .state = std::nullopt,
                            .sample_rate = 48000,
                            .register_instance = registering};
  }
  // A node id no other test uses.
  std::string node_id() { return fmt::format("{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), ++serial_); }

  // Samples are interleaved: frame f of channel c is at f * channels + c, so the default block
  // holds 2048 values.
  static std::vector<float> block(float value, std::size_t frames = 1024, std::size_t channels = 2) {
    return std::vector<float>(frames * channels, value);
  }

  // Shared by all the requests of one test, so a pushed change is meant for whichever node
  // processes next.
  std::shared_ptr<param_ring::ParamRing> ring_ = param_ring::ParamRing::create();
  int serial_ = 0;
};

// Gives -1 when there is no state, when it does not decode for "gain", or when it is not exactly
// one double. The gain parameter runs from 0 to 4, so -1 cannot be mistaken for a real value.
double gain_in(const std::optional<std::string>& state) {
  const auto bytes = host_api::decode_state("n", "gain", state.value_or(""));
  double gain = -1.0;
  if (bytes && bytes->size() == sizeof gain) std::memcpy(&gain, bytes->data(), sizeof gain);
  return gain;
}

// The counterpart of gain_in: the plugin's state is the bytes of a single double, wrapped in the
// host's text form.
std::string state_of(double gain) {
  std::uint8_t bytes[sizeof gain];
  std::memcpy(bytes, &gain, sizeof gain);
  return host_api::encode_state("gain", bytes);
}

TEST_F(ClapHosting, ActivatedNodeAnswersByItsIdAndProcessesWithRingChanges) {
  const std::string id = node_id();
  auto node = registry::activate(PluginFormat::Clap, request(id));
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->kind(), HostedNode::Kind::Clap);
  EXPECT_EQ(node->channels(), 2u);
  // What the plugin itself reports; the sample checks below show that the sound is really delayed
  // by as much.
  EXPECT_EQ(node->latency(), 64u);

  host_api::PluginHost* host = registry::for_node(id);
  ASSERT_EQ(host, &clap_registry::clap_host());
  EXPECT_EQ(host->status(id), (host_api::PluginStatus{library("tavrin_test.clap"), true})) << "the gain has an editor";
  // Name, range, default, current value, then stepped and read-only. Both current values equal
  // their defaults, as nothing has been changed yet.
  const std::vector<host_api::PluginParamInfo> params{{1, "Gain", 0.0, 4.0, 1.0, 1.0, false, false},
                                                      {3, "Mode", 0.0, 3.0, 2.0, 2.0, true, true}};
  EXPECT_EQ(host->params(id), params);
  EXPECT_EQ(host->save_state(id).value(), state_of(1.0));
  // CLAP changes travel through the ring, so the direct call answers with an error naming the
  // format and the capability.
  const auto unsupported = host->notify_param_changed(id, 1, 0.5);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().format, PluginFormat::Clap);
  EXPECT_STREQ(unsupported.error().capability, "notify_param_changed");

  // Waits in the ring until the next block is processed, and then applies to that whole block: 0.8
  // * 0.5 = 0.4.
  ring_->push(1, 0.5);
  auto samples = block(0.8f);
  node->process(samples, 1024);
  // The plugin delays by the 64 frames it reports.
  EXPECT_EQ(samples[2 * 63], 0.0f);
  // Index 2 * 64 is the left sample of frame 64, the first frame to carry sound; frame 63 is still
  // silent.
  EXPECT_EQ(samples[2 * 64], 0.4f);
  EXPECT_EQ(samples.back(), 0.4f);
  // The change came in through processing alone, so this shows that the main thread's save sees it
  // too.
  EXPECT_DOUBLE_EQ(gain_in(host->save_state(id).value()), 0.5);
  registry::forget(id);
  EXPECT_EQ(registry::for_node(id), nullptr);
}

// The node is two channels wide and the plugin one, so the sound is mixed down on the way in and
// copied to both channels on the way out.
TEST_F(ClapHosting, AMonoPluginHearsTheMeanOfTheChannelsOnBoth) {
  PluginActivation r = request(node_id(), false);
  r.path = (odd_dir() / "odd.clap").string();
  r.plugin_id = "mono";
  auto node = registry::activate(PluginFormat::Clap, std::move(r));
  ASSERT_TRUE(node) << node.error();
  // Only the right channel carries sound.
  std::vector<float> samples(2 * 1024, 0.0f);
  // Left 0 and right 0.8 have a mean of 0.4, which must come back on both sides. Taking only the
  // left channel would give 0, and a plain sum 0.8.
  for (std::size_t i = 0; i < 1024; ++i) samples[2 * i + 1] = 0.8f;
  node->process(samples, 1024);
  EXPECT_EQ(samples[2 * 63], 0.0f) << "the plugin's 64 frames of latency";
  EXPECT_FLOAT_EQ(samples[2 * 64], 0.4f);
  EXPECT_FLOAT_EQ(samples[2 * 64 + 1], 0.4f);
}

TEST_F(ClapHosting, ABlockWithANaNGoesOnAsSilenceAndIsCounted) {
  PluginActivation r = request(node_id(), false);
  r.path = (odd_dir() / "odd.clap").string();
  r.plugin_id = "nan";
  auto node = registry::activate(PluginFormat::Clap, std::move(r));
  ASSERT_TRUE(node) << node.error();
  // The counter belongs to the whole process, so only its growth is compared.
  const std::uint64_t before = health::PLUGIN_NON_FINITE_BLOCKS.load();
  for (int k = 1; k <= 2; ++k) {
    auto samples = block(0.5f);
    node->process(samples, 1024);
    // The entire block is replaced by zeros, not just the samples that are not finite. The second
    // round shows that the node keeps running and counts once per block.
    EXPECT_EQ(samples, block(0.0f)) << k;
    EXPECT_EQ(health::PLUGIN_NON_FINITE_BLOCKS.load() - before, static_cast<std::uint64_t>(k));
  }
}

TEST_F(ClapHosting, SavedStateRestoresIntoANewInstanceAndForeignStateIsIgnored) {
  // Input 0.8 with the restored gain of 0.25 gives 0.2. In the second case substr(5) drops "gain|"
  // and puts another plugin's id in front of valid data. That one and the undecodable one leave
  // the default gain of 1, so 0.8 comes out.
  const std::pair<std::string, float> cases[] = {{state_of(0.25), 0.2f}, {"other|" + state_of(0.25).substr(5), 0.8f},
                                                 {"gain|not base64", 0.8f}};
  for (const auto& [state, expected] : cases) {
    const std::string id = node_id();
    PluginActivation r = request(id);
    r.state = state;
    auto node = registry::activate(PluginFormat::Clap, std::move(r));
    ASSERT_TRUE(node) << node.error();
    auto samples = block(0.8f);
    node->process(samples, 1024);
    // The last frame lies well past the 64 frames of delay, so it shows the gain and not the
    // initial silence.
    EXPECT_EQ(samples.back(), expected) << state;
    registry::forget(id);
  }
}

TEST_F(ClapHosting, EachBlockTakesAtMost64ChangesAndAnInvalidIdCountsWithoutAnEvent) {
  auto node = registry::activate(PluginFormat::Clap, request(node_id(), false));
  ASSERT_TRUE(node) << node.error();
  // These 63 changes and the invalid one after them fill the first block's allowance of 64. Its
  // last effective gain is therefore 0.63, and 0.99 waits for the second block. Were the invalid
  // id not counted, 0.99 would already be heard in the first.
  for (int i = 1; i <= 63; ++i) ring_->push(1, i / 100.0);
  ring_->push(CLAP_INVALID_ID, 3.0);
  ring_->push(1, 0.99);
  const float expected[] = {0.63f, 0.99f};
  for (const float gain : expected) {
    auto samples = block(1.0f);
    node->process(samples, 1024);
    EXPECT_FLOAT_EQ(samples.back(), gain);
  }
  // More than the ring holds: only the newest 512 arrive, 64 a block.
  for (int i = 1; i <= 600; ++i) ring_->push(1, i / 1000.0);
  // Of 600 changes the oldest 88 are lost, so the first block takes numbers 89 to 152 and ends at
  // 0.152. The next takes 153 to 216 and ends at 0.216.
  const float later[] = {(600 - 512 + 64) / 1000.0f, (600 - 512 + 128) / 1000.0f};
  for (const float gain : later) {
    auto samples = block(1.0f);
    node->process(samples, 1024);
    EXPECT_FLOAT_EQ(samples.back(), gain);
  }
}

TEST_F(ClapHosting, BlocksItCannotTakeAreLeftUntouched) {
  auto node = registry::activate(PluginFormat::Clap, request(node_id(), false));
  ASSERT_TRUE(node) << node.error();
  // The cast to a reference throws if the node is of another type, which fails the test at once.
  auto& audio = dynamic_cast<node::PluginNode&>(node->audio());
  // Pushed before the refused blocks. It must still be waiting for the good block at the end, so a
  // refusal may not use up changes.
  ring_->push(1, 0.5);
  // In turn: no frames at all, one frame more than the 1024 agreed at activation, and one sample
  // too few for 1024 stereo frames.
  const std::pair<std::size_t, std::uint32_t> cases[] = {{2048, 0}, {2 * 1025, 1025}, {2047, 1024}};
  for (const auto& [samples_count, frames] : cases) {
    std::vector<float> samples(samples_count, 0.8f);
    node->process(samples, frames);
    EXPECT_EQ(samples, std::vector<float>(samples_count, 0.8f)) << frames;
    // The plugin's clock counts only processed frames, so a refused block does not move it.
    EXPECT_EQ(audio.steady_time(), 0u);
  }
  // A block shorter than the maximum is fine. Its 100 frames outlast the delay of 64, so the last
  // one carries sound at 0.8 * 0.5.
  auto samples = block(0.8f, 100);
  node->process(samples, 100);
  EXPECT_EQ(samples[2 * 99], 0.4f);
  EXPECT_EQ(audio.steady_time(), 100u);
}

// Each case stops at a different step, from checking the id through loading the library to asking
// its factory. The texts are compared whole, so changing a message means changing it here.
TEST_F(ClapHosting, CreationAndActivationFailuresGiveTheirTexts) {
  struct Case {
    PluginFormat format;
    std::string path;
    std::string plugin_id;
    std::string error;
  };
  const std::string gain = library("tavrin_test.clap");
  const std::string null_entry = (odd_dir() / "null-entry.clap").string();
  // The nul case passes its length of 5 explicitly, because a string built from the literal alone
  // would stop after "ga".
  const Case cases[] = {
      {PluginFormat::Clap, library("broken-init.clap"), "gain",
       fmt::format("load {}: Plugin entry initialization failed", library("broken-init.clap"))},
      {PluginFormat::Clap, library("version-0.clap"), "gain",
       fmt::format("load {}: Incompatible CLAP version: plugin is v0.9.0, host is v1.2.2", library("version-0.clap"))},
      {PluginFormat::Clap, library("no-factory.clap"), "gain", "instantiate gain: No plugin factory was provided"},
      {PluginFormat::Clap, null_entry, "gain", fmt::format("load {}: Plugin entry pointer is null", null_entry)},
      {PluginFormat::Clap, gain, "nope", "instantiate nope: Specified plugin was not found"},
      {PluginFormat::Clap, gain, std::string("ga\0in", 5), "nul byte found in provided data at position: 2"},
      {PluginFormat::Au, gain, "gain", "Audio Unit plugins are only supported on macOS"},
  };
  for (const Case& c : cases) {
    // A new id per case, so the lookup afterwards cannot find what an earlier case left.
    const std::string id = node_id();
    PluginActivation r = request(id);
    r.path = c.path;
    r.plugin_id = c.plugin_id;
    auto node = registry::activate(c.format, std::move(r));
    ASSERT_FALSE(node) << c.error;
    EXPECT_EQ(node.error(), c.error);
    // A failed activation must not leave the id pointing to a host.
    EXPECT_EQ(registry::for_node(id), nullptr);
  }
}

// The plugin directory, then enough ".." to reach the root, then `to`.
std::string climbing_to(const fs::path& to) {
  std::string path = plugin_dir().string();
  // An absolute path yields "/" as its first part, which needs no step up. For a plugin directory
  // /a/b and a target /tmp/x the result is /a/b/../../tmp/x.
  for (const auto& part : plugin_dir()) {
    if (part != "/") path += "/..";
  }
  return path + to.string();
}

// The check has to follow links and "..", as several of these paths begin with the plugin
// directory and still lead out of it.
TEST_F(ClapHosting, ALibraryOutsideThePluginDirectoriesIsRefusedAndNeverLoaded) {
  const tavrin::testing::TempDir outside_dir;
  const fs::path outside = outside_dir.path();
  // A real, loadable copy, so that a refusal can only come from where it lies.
  const fs::path copy = outside / "copy.clap";
  fs::copy_file(library("tavrin_test.clap"), copy, fs::copy_options::overwrite_existing);
  // The process id in the name keeps test processes running at the same time from colliding in the
  // shared build directory.
  const fs::path link = plugin_dir() / fmt::format("link-out-{}.clap", ::getpid());
  fs::create_symlink(copy, link);
  // Besides the ways out there are the plugin directory itself and a file that does not exist. All
  // get the same message with the path as it was given, so the text does not tell which check
  // failed.
  const std::string paths[] = {copy.string(), link.string(),
                               climbing_to(outside) + "/copy.clap",
                               plugin_dir().string(), (plugin_dir() / "missing.clap").string(), ""};
  for (const std::string& path : paths) {
    PluginActivation r = request(node_id());
    r.path = path;
    auto node = registry::activate(PluginFormat::Clap, std::move(r));
    ASSERT_FALSE(node) << path;
    EXPECT_EQ(node.error(), fmt::format("plugin path {} is not in a plugin directory", path));
  }
  // RTLD_NOLOAD returns null only if the copy is not in the process, which catches a load that
  // happened before the refusal.
  EXPECT_EQ(::dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library was never loaded";
  // The link lies in the build directory, which outlives the test, unlike the temporary one.
  fs::remove(link);
}

TEST_F(ClapHosting, TimersAndRequestedCallbacksRunOnTheMainThread) {
  const std::string id = node_id();
  auto node = registry::activate(PluginFormat::Clap, request(id));
  ASSERT_TRUE(node) << node.error();
  // The counts are read first because the library keeps them across tests; only growth proves
  // anything here.
  const int timers_before = probe<int>("tavrin_probe_timer_fires");
  const int callbacks_before = probe<int>("tavrin_probe_main_thread_calls");
  auto samples = block(0.5f);
  node->process(samples, 1024);  // the plugin asks for a callback from here
  // Greater-than, because ticks go on and a count may move by more than one between two looks.
  EXPECT_TRUE(wait_until([&] { return probe<int>("tavrin_probe_main_thread_calls") > callbacks_before; }));
  EXPECT_TRUE(wait_until([&] { return probe<int>("tavrin_probe_timer_fires") > timers_before; }));
  const unsigned long main = main_pthread();
  // The callback was requested from the test's thread, so matching the loop's thread shows that it
  // was handed over and not run in place.
  EXPECT_EQ(probe<unsigned long>("tavrin_probe_main_thread_thread"), main);
  EXPECT_EQ(probe<unsigned long>("tavrin_probe_timer_thread"), main);
  registry::forget(id);
}

// The plugin must not be destroyed under a node that is still in use, nor on the thread that drops
// the node.
TEST_F(ClapHosting, RetiredInstancesAreDestroyedOnTheMainThreadOnlyOnceTheirNodeIsGone) {
  const std::string id = node_id();
  const int destroyed = probe<int>("tavrin_probe_destroy_calls");
  // Both nodes stay alive for now, so each still holds a share of its plugin's handle.
  auto first = registry::activate(PluginFormat::Clap, request(id));
  ASSERT_TRUE(first) << first.error();
  // Registered again: the first instance is retired but its node still runs.
  auto second = registry::activate(PluginFormat::Clap, request(id));
  ASSERT_TRUE(second) << second.error();
  const int fires = probe<int>("tavrin_probe_timer_fires");
  // Three more timer calls show that ticks ran after the retirement. Without that wait, an
  // unchanged destroy count could merely mean that no tick had come yet.
  ASSERT_TRUE(wait_until([&] { return probe<int>("tavrin_probe_timer_fires") >= fires + 3; })) << "ticks go on";
  EXPECT_EQ(probe<int>("tavrin_probe_destroy_calls"), destroyed);
  // The id answers for the second instance, which is still registered.
  EXPECT_EQ(registry::for_node(id)->status(id).path, library("tavrin_test.clap"));

  { [[maybe_unused]] HostedNode gone = std::move(*first); }
  // Dropping the node leaves the retired instance as the only holder, and a later tick then
  // destroys it. Exactly one more, since the second instance is still in use.
  EXPECT_TRUE(wait_until([&] { return probe<int>("tavrin_probe_destroy_calls") == destroyed + 1; }));
  EXPECT_EQ(probe<unsigned long>("tavrin_probe_destroy_thread"), main_pthread());

  // Dropped without forget: the registered slot goes on the next tick after its node.
  { [[maybe_unused]] HostedNode gone = std::move(*second); }
  EXPECT_TRUE(wait_until([&] { return probe<int>("tavrin_probe_destroy_calls") == destroyed + 2; }));
  // The id still leads to the CLAP host, but the host has no instance for it and answers with an
  // empty status. Only forget removes the id itself.
  EXPECT_EQ(registry::for_node(id)->status(id), host_api::PluginStatus{});
  registry::forget(id);
}

// A node id belongs to one format at a time, so activating it under another must release it here
// even when that activation fails.
TEST_F(ClapHosting, ASwitchToAnotherFormatRetiresTheClapInstance) {
  const std::string id = node_id();
  const int destroyed = probe<int>("tavrin_probe_destroy_calls");
  // Held across the switch, so the instance can be retired but not yet destroyed.
  auto node = registry::activate(PluginFormat::Clap, request(id));
  ASSERT_TRUE(node) << node.error();
  ASSERT_EQ(registry::for_node(id), &clap_registry::clap_host());
  // Whatever the other format's host answers for a CLAP library, the CLAP instance is retired.
  EXPECT_FALSE(registry::activate(PluginFormat::Vst3, request(id)));
  EXPECT_EQ(registry::for_node(id), nullptr);
  // The CLAP host is asked directly, as the id no longer leads to it.
  EXPECT_EQ(clap_registry::clap_host().status(id), host_api::PluginStatus{});
  { [[maybe_unused]] HostedNode gone = std::move(*node); }
  EXPECT_TRUE(wait_until([&] { return probe<int>("tavrin_probe_destroy_calls") == destroyed + 1; }));
}

TEST_F(ClapHosting, OffloadedEffectAddsOneBlockOfLatency) {
  auto inline_node = registry::activate(PluginFormat::Clap, request(node_id(), false));
  ASSERT_TRUE(inline_node) << inline_node.error();
  // The comparison case: run in place, the effect has just the plugin's own latency. It never
  // processes a block here, so it takes nothing from the shared ring.
  auto inline_effect = host_api::HostedEffect::create(std::move(*inline_node), false);
  EXPECT_FALSE(inline_effect.offloaded());
  EXPECT_EQ(inline_effect.latency(), 64u);

  auto node = registry::activate(PluginFormat::Clap, request(node_id(), false));
  ASSERT_TRUE(node) << node.error();
  auto effect = host_api::HostedEffect::create(std::move(*node), true);
  ASSERT_TRUE(effect.offloaded());
  // 64 frames from the plugin and one block of 1024 for the trip to the other thread and back,
  // 1088 in all.
  EXPECT_EQ(effect.latency(), 64u + 1024u);
  ring_->push(1, 0.5);
  // Block n comes back processed as the output of block n + 1.
  for (int n = 0; n < 4; ++n) {
    if (n > 0) {
      // 2048 samples are one stereo block of 1024 frames. Waiting for the previous block to come
      // back keeps the result from depending on thread timing.
      ASSERT_TRUE(wait_until([&] { return effect.returned() >= 2048; })) << n;
    }
    auto samples = block(static_cast<float>(n + 1) / 10.0f);
    effect.process(samples, 1024);
    // The first output is silence, as nothing has come back yet. For n = 1 it is block 0 at 0.1
    // with the gain of 0.5, so 0.05; for n = 3 it is 0.15.
    const float expected = n == 0 ? 0.0f : 0.5f * static_cast<float>(n) / 10.0f;
    EXPECT_FLOAT_EQ(samples.back(), expected) << n;
  }
}

// Goes one level up, to the effects made from a graph's specs, and checks what is heard when a
// plugin node cannot run.
TEST(ClapPluginNodes, EffectRuntimeStepsForPluginNodes) {
  using Spec = graph::EffectSpec;
  const auto spec = [](std::string path, std::optional<PluginFormat> format) {
    return Spec{Spec::Plugin{"p", "gain", std::move(path), format, std::nullopt, false}};
  };
  // Returns the last sample of a block of 0.5: 0.5 means passed through, 0 means silenced, and
  // anything else was processed.
  const auto run = [](effects::RuntimeEffect& effect) {
    std::vector<float> samples(2048, 0.5f);
    effect.process_with_sidechain(samples, std::nullopt);
    return samples[2047];
  };
  logs::Capture capture;
  {
    // The inner scope ends this registry before the last check. Its name does not hide the
    // registry namespace, because a name before :: is looked up only among namespaces and types.
    effects::EffectRegistry registry;
    auto made = effects::instantiate_effect(spec(library("tavrin_test.clap"), PluginFormat::Clap), "fx-a", 48000,
                                            false, true, 2, registry);
    ASSERT_TRUE(made.control);
    ASSERT_NE(made.control->get_if<effects::PluginControl>(), nullptr);
    EXPECT_TRUE(made.full_width);
    EXPECT_EQ(made.latency_frames, 64u);
    EXPECT_EQ(registry::for_node("fx-a"), &clap_registry::clap_host());
    made.control->get_if<effects::PluginControl>()->ring()->push(1, 2.0);
    // 0.5 * 2.0, so the ring reached through the control is the one that the node reads.
    EXPECT_EQ(run(made.effect), 1.0f);
    // A further instance of the node in the same registry is not registered and has no control.
    auto again = effects::instantiate_effect(spec(library("tavrin_test.clap"), PluginFormat::Clap), "fx-a", 48000,
                                             false, true, 2, registry);
    EXPECT_FALSE(again.control);

    auto no_path = effects::instantiate_effect(spec("", PluginFormat::Clap), "fx-b", 48000, false, true, 2, registry);
    // A node without a path lets the sound through unchanged, unlike one that has a path but
    // cannot run.
    EXPECT_EQ(run(no_path.effect), 0.5f);
    auto no_format = effects::instantiate_effect(spec(library("tavrin_test.clap"), std::nullopt), "fx-c", 48000,
                                                 false, true, 2, registry);
    // With a path but no format there is nothing to load it with; the node is silent and the
    // reason is logged.
    EXPECT_EQ(run(no_format.effect), 0.0f);
    EXPECT_TRUE(capture.has("plugin node has no format"));
    auto failing = effects::instantiate_effect(spec(library("broken-init.clap"), PluginFormat::Clap), "fx-d", 48000,
                                               false, true, 2, registry);
    // A plugin that fails to load also gives silence, and has no control because nothing is
    // running behind it.
    EXPECT_EQ(run(failing.effect), 0.0f);
    EXPECT_FALSE(failing.control);
    EXPECT_TRUE(capture.has("plugin failed to load"));
  }
  // The registry is gone: its plugin nodes were forgotten.
  EXPECT_EQ(registry::for_node("fx-a"), nullptr);
}

}  // namespace
}  // namespace tavrin::audio::plugins
