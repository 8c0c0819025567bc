// One stereo block of 1024 frames through the TestFx gain: by the hosting node (ring drain,
// deinterleave, process, interleave), and by calling the plugin's processor directly on buffers
// already split per channel. The difference is the hosting path's cost per block.

#include <benchmark/benchmark.h>

#include <vector>

#include "audio/plugins/vst3_host.h"

namespace {

using namespace tavrin;
using audio::plugins::vst3_host::Vst3Instance;

const char* const BUNDLE = TAVRIN_TEST_PLUGIN_DIR "/vst3/TestFx.vst3";
const char* const SEPARATE = "0123456789ABCDEF0123456789ABCDEF";

void BM_Vst3NodeBlock(benchmark::State& state) {
  auto instance = Vst3Instance::create(BUNDLE, SEPARATE);
  if (!instance) return state.SkipWithError(instance.error().c_str());
  auto ring = audio::plugins::param_ring::ParamRing::create();
  auto node = instance->activate(48000, 1024, 2, ring, audio::plugins::host_api::make_alive_flag());
  if (!node) return state.SkipWithError(node.error().c_str());
  std::vector<float> block(2048, 0.25f);
  for (auto _ : state) {
    node->process(block, 1024);
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_Vst3NodeBlock);

void BM_Vst3ProcessorDirect(benchmark::State& state) {
  auto instance = Vst3Instance::create(BUNDLE, SEPARATE);
  if (!instance) return state.SkipWithError(instance.error().c_str());
  // Activated through the node, which is then kept aside: the processor is called here instead.
  auto node = instance->activate(48000, 1024, 2, audio::plugins::param_ring::ParamRing::create(),
                                 audio::plugins::host_api::make_alive_flag());
  if (!node) return state.SkipWithError(node.error().c_str());
  auto processor =
      audio::plugins::vst3_com::Ref<vst3::IComponent>::share(instance->component()).query<vst3::IAudioProcessor>();
  std::vector<float> in_l(1024, 0.25f), in_r(1024, 0.25f), out_l(1024), out_r(1024);
  float* ins[] = {in_l.data(), in_r.data()};
  float* outs[] = {out_l.data(), out_r.data()};
  vst3::AudioBusBuffers in{};
  in.numChannels = 2;
  in.channelBuffers32 = ins;
  vst3::AudioBusBuffers out{};
  out.numChannels = 2;
  out.channelBuffers32 = outs;
  vst3::ProcessData data{};
  data.numSamples = 1024;
  data.numInputs = 1;
  data.numOutputs = 1;
  data.inputs = &in;
  data.outputs = &out;
  for (auto _ : state) {
    processor->process(data);
    benchmark::DoNotOptimize(out_l.data());
  }
}
BENCHMARK(BM_Vst3ProcessorDirect);

}  // namespace
