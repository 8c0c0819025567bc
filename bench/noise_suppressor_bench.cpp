// Cost of the noise suppressor's engine per 480-sample hop (10 ms at 48 kHz) and of the model
// worker per 1024-frame block. "rtf" is the time per hop over the 10 ms the hop covers.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "audio/effects/noise_suppressor/engine_factory.h"
#include "audio/effects/noise_suppressor/noise_suppressor.h"

namespace {

using namespace tavrin::audio::effects::noise_suppressor;

void BM_EngineHop(benchmark::State& state) {
  auto engine = create_engine(EngineParams{});
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  // The fixed seed gives every run the same noise under the tone.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-0.1f, 0.1f);
  std::vector<float> signal(HOP * 64);
  for (std::size_t n = 0; n < signal.size(); ++n) signal[n] = d(rng) + 0.3f * std::sin(static_cast<float>(n) * 0.05f);
  std::array<float, HOP> out{};
  std::size_t at = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Timed by hand so that rtf covers process_hop and not the rest of the loop.
    const auto start = std::chrono::steady_clock::now();
    (*engine)->process_hop(std::span<const float, HOP>(signal.data() + at, HOP), out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(out.data());
    // The signal is exactly 64 hops long, so at wraps to 0 after the last one and the span never
    // runs past the end.
    at = (at + HOP) % signal.size();
  }
  // With a 10 ms hop, a mean of 1 ms gives an rtf of 0.1; below 1 is faster than real time.
  const double hop_seconds = static_cast<double>(HOP) / MODEL_RATE;
  state.counters["rtf"] = seconds / static_cast<double>(state.iterations()) / hop_seconds;
}
BENCHMARK(BM_EngineHop);

void BM_WorkerBlock(benchmark::State& state) {
  tavrin::audio::graph::NoiseSuppressorData data;
  data.attenuation_limit_db = 40.0f;
  auto worker =
      ModelWorker::build(NoiseSuppressorEffect::controls_from(data), static_cast<std::uint32_t>(state.range(0)),
                         [](const EngineParams& p) { return create_engine(p); });
  // 2048 interleaved stereo samples make the 1024 frames counted as items below.
  std::vector<float> block(2048, 0.01f);
  std::vector<float> out;
  out.reserve(2048);
  for (auto _ : state) {
    // Clearing keeps the reserved capacity, so up to 2048 output samples need no allocation in the
    // loop.
    out.clear();
    worker->process(block, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
// The argument is the rate given to the worker: one equal to the 48 kHz model rate and one that
// differs.
BENCHMARK(BM_WorkerBlock)->Arg(48000)->Arg(44100);

}  // namespace
