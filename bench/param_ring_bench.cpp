// Cost of one parameter push and of a reader's per-block drain.

#include "audio/plugins/param_ring.h"

#include <benchmark/benchmark.h>

namespace {

using tavrin::audio::plugins::param_ring::ParamCursor;
using tavrin::audio::plugins::param_ring::ParamRing;

void BM_ParamRingPush(benchmark::State& state) {
  auto ring = ParamRing::create();
  std::uint32_t id = 0;
  for (auto _ : state) ring->push(id++, 0.5);
}
BENCHMARK(BM_ParamRingPush);

// A block with nothing pending: what every block of every plugin node pays.
void BM_ParamRingDrainEmpty(benchmark::State& state) {
  auto ring = ParamRing::create();
  ParamCursor cursor(*ring);
  for (auto _ : state) benchmark::DoNotOptimize(cursor.drain(*ring, [](std::uint32_t, double) {}));
}
BENCHMARK(BM_ParamRingDrainEmpty);

void BM_ParamRingDrain64(benchmark::State& state) {
  auto ring = ParamRing::create();
  ParamCursor cursor(*ring);
  double sum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::uint32_t i = 0; i < 64; ++i) ring->push(i, 0.25);
    state.ResumeTiming();
    cursor.drain(*ring, [&](std::uint32_t, double v) { sum += v; });
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ParamRingDrain64);

}  // namespace
