// Per-block cost of the CLAP hosting path (ring drain into events, deinterleaving, the call,
// interleaving back) over calling the same plugin's process directly on ready port buffers; and
// of running that node in step on a thread of its own within a bound (as file recordings do)
// over running it inline.
// Our test gain plugin from the build tree; the bench's own thread is the main thread.

#include "audio/plugins/clap_entry.h"
#include "audio/plugins/registry.h"
#include "bench/ratio_reporter.h"
#include "lib/panic_hook.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using namespace tavrin;
namespace fs = std::filesystem;

constexpr std::uint32_t FRAMES = 1024;

// Without TAVRIN_BINARY_DIR the path is relative, so the bench then has to be started from the
// directory that holds `build`.
fs::path plugin_dir() {
  const char* bin = std::getenv("TAVRIN_BINARY_DIR");
  return fs::path(bin ? bin : "build") / "tests" / "plugins" / "clap";
}

// Runs main-thread work at once on the bench's thread; the ticker's posts from its own thread
// are refused, so nothing else touches the host's stores meanwhile.
class InlineHandle final : public commands::AppHandle {
 public:
  bool emit(std::string_view, const nlohmann::json&) noexcept override { return true; }
  // The task has finished by the time this returns success. A call from another thread gets an
  // error and its task is dropped, not queued for later.
  std::expected<void, std::string> run_on_main_thread(std::function<void()> task) noexcept override {
    if (std::this_thread::get_id() != main_) return std::unexpected(std::string("not served"));
    task();
    return {};
  }

 private:
  // Taken when the object is constructed, so whichever thread constructs the handle counts as the
  // main thread from then on.
  std::thread::id main_ = std::this_thread::get_id();
};

std::expected<audio::plugins::host_api::HostedNode, std::string> activate_gain(
    const std::shared_ptr<audio::plugins::param_ring::ParamRing>& ring) {
  // The benchmark library may call a benchmark function several times while it settles on an
  // iteration count. The function-local static keeps this setup to one run per process, ahead of
  // the first activation.
  static const bool handle_set = [] {
    ::setenv("CLAP_PATH", plugin_dir().c_str(), 1);
    lib::APP_HANDLE.set(std::make_shared<InlineHandle>());
    return true;
  }();
  (void)handle_set;
  // The ring is shared with the caller, which is how a push made in a benchmark loop reaches this
  // node. `max_frames` and `width` have to cover the blocks passed to process later: 1024 frames
  // of 2 channels, 2048 interleaved floats.
  return audio::plugins::registry::activate(
      audio::plugins::PluginFormat::Clap,
      audio::plugins::host_api::PluginActivation{.node_id = "bench",
                                                 .path = (plugin_dir() / "tavrin_test.clap").string(),
                                                 .load_path = {},
                                                 .plugin_id = "gain",
                                                 .ring = ring,
                                                 .max_frames = FRAMES,
                                                 .width = 2,
                                                 .state = std::nullopt,
                                                 .sample_rate = 48000,
                                                 .register_instance = false});
}

void BM_HostedNode(benchmark::State& state) {
  auto ring = audio::plugins::param_ring::ParamRing::create();
  auto node = activate_gain(ring);
  if (!node) {
    state.SkipWithError(node.error().c_str());
    return;
  }
  // Arg(0) measures a block with no parameter change, Arg(1) one with a single change before each
  // block.
  const bool with_change = state.range(0) != 0;
  std::vector<float> block(2 * FRAMES, 0.25f);
  for (auto _ : state) {
    // The push sits inside the timed loop, so the Arg(1) figure holds the cost of queueing the
    // change as well as that of delivering it.
    if (with_change) ring->push(1, 1.0);
    node->process(block, FRAMES);
    benchmark::DoNotOptimize(block.data());
  }
}

void BM_BoundedNode(benchmark::State& state) {
  auto ring = audio::plugins::param_ring::ParamRing::create();
  auto node = activate_gain(ring);
  if (!node) {
    state.SkipWithError(node.error().c_str());
    return;
  }
  // The node is moved into the bounded wrapper, so `node` must not be used after this call.
  auto bounded = audio::plugins::host_api::BoundedNode::spawn(
      std::move(*node),
      audio::plugins::host_api::HostedLabel{.node_id = "bench", .plugin_id = "gain", .path = "", .name = ""});
  if (!bounded) {
    state.SkipWithError("no thread");
    return;
  }
  std::vector<float> block(2 * FRAMES, 0.25f);
  for (auto _ : state) {
    bounded->process(block, FRAMES);
    benchmark::DoNotOptimize(block.data());
  }
}

// The plugin's own process on port buffers made ready beforehand, with an empty event list.
const ::clap_host* bare_host() {
  // A CLAP plugin keeps the host pointer for its whole life, hence the static. The host offers no
  // extensions, and its restart, process and callback requests do nothing.
  static const ::clap_host host{CLAP_VERSION, nullptr, "bench", "", "", "",
                                [](const ::clap_host*, const char*) -> const void* { return nullptr; },
                                [](const ::clap_host*) {}, [](const ::clap_host*) {}, [](const ::clap_host*) {}};
  return &host;
}

// Walks the plugin through the CLAP life cycle by hand, with no hosting code between the loop and
// the plugin's process function, which makes it the baseline for the hosted cases.
void BM_DirectCall(benchmark::State& state) {
  auto entry = audio::plugins::clap_host::load_entry((plugin_dir() / "tavrin_test.clap").string());
  if (!entry) {
    state.SkipWithError(entry.error().c_str());
    return;
  }
  const auto* factory = static_cast<const clap_plugin_factory*>((*entry)->factory(CLAP_PLUGIN_FACTORY_ID));
  const clap_plugin* plugin = factory->create_plugin(factory, bare_host(), "gain");
  // CLAP fixes this order: init before anything else, activate with the sample rate and the frame
  // range (here 1 to 1024), then start_processing before the first process call.
  plugin->init(plugin);
  plugin->activate(plugin, 48000.0, 1, FRAMES);
  plugin->start_processing(plugin);
  // Separate input and output buffers, one per channel, so the input stays at 0.25 in every
  // iteration and nothing has to be refilled.
  std::vector<float> in_l(FRAMES, 0.25f), in_r(FRAMES, 0.25f), out_l(FRAMES), out_r(FRAMES);
  float* ins[] = {in_l.data(), in_r.data()};
  float* outs[] = {out_l.data(), out_r.data()};
  // Only the 32-bit pointers are set. The final 0 is the constant mask: no channel is declared
  // constant, although every input sample is equal, so the plugin gets no hint to take a shortcut.
  clap_audio_buffer in{ins, nullptr, 2, 0, 0};
  clap_audio_buffer out{outs, nullptr, 2, 0, 0};
  const clap_input_events events{nullptr, [](const clap_input_events*) -> std::uint32_t { return 0; },
                                 [](const clap_input_events*, std::uint32_t) -> const clap_event_header* {
                                   return nullptr;
                                 }};
  // Accepts each output event and discards it, so the plugin never sees a full queue.
  const clap_output_events sink{nullptr, [](const clap_output_events*, const clap_event_header*) { return true; }};
  clap_process process{0, FRAMES, nullptr, &in, &out, 1, 1, &events, &sink};
  for (auto _ : state) {
    plugin->process(plugin, &process);
    // The steady time has to advance by the frames processed: 0, 1024, 2048 and so on.
    process.steady_time += FRAMES;
    benchmark::DoNotOptimize(out_l.data());
  }
  // Teardown mirrors the setup and comes before `entry` goes out of scope, as the plugin's code
  // belongs to the library that was loaded.
  plugin->stop_processing(plugin);
  plugin->deactivate(plugin);
  plugin->destroy(plugin);
}

BENCHMARK(BM_DirectCall);
BENCHMARK(BM_HostedNode)->Arg(0)->Arg(1);
// The work happens on another thread, which the bench thread's CPU time would miss, so wall time
// is used. This also adds "/real_time" to the reported name.
BENCHMARK(BM_BoundedNode)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Whole names are needed here. Given just "BM_HostedNode" and "BM_DirectCall", the reporter
  // would carry the argument over and look for "BM_DirectCall/0", which does not exist.
  std::vector<std::pair<std::string, std::string>> pairs{{"BM_HostedNode/0", "BM_DirectCall"},
                                                         {"BM_HostedNode/1", "BM_DirectCall"},
                                                         {"BM_BoundedNode/real_time", "BM_HostedNode/0"}};
  tavrin::bench::RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
