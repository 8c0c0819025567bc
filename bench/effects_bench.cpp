// Cost of each built-in effect and meter per 1024-frame stereo block, and of a typical chain as
// a share of the block's real-time budget (1024 frames at 48000 Hz = 21.33 ms). A plain copy of
// the block is the baseline.

#include "audio/effects/channel_balance.h"
#include "audio/effects/effect.h"
#include "audio/effects/eq.h"
#include "audio/effects/gain.h"
#include "audio/effects/level_meter.h"
#include "audio/effects/lufs_meter.h"
#include "audio/effects/mute.h"
#include "audio/effects/runtime_effect.h"
#include "audio/effects/saturator.h"
#include "audio/effects/test_signal.h"
#include "audio/effects/waveform.h"
#include "bench/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace tavrin::audio::effects {
namespace {

constexpr double BLOCK_SECONDS = 1024.0 / 48000.0;

// The time per iteration as a percentage of one block's budget (shown with a time suffix by the
// console: "1.9s" reads 1.9 %).
void report_budget(benchmark::State& state, double blocks_per_iteration = 1.0) {
  state.counters["budget_pct"] =
      benchmark::Counter(BLOCK_SECONDS * blocks_per_iteration / 100.0,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const std::vector<float>& stereo_signal() {
  static const auto signal = test::sine(997.0, 0.6, BLOCK_FRAMES, 2);
  return signal;
}

void run(benchmark::State& state, RuntimeEffect& effect, const std::vector<float>& signal) {
  std::vector<float> block = signal;
  for (auto _ : state) {
    std::copy(signal.begin(), signal.end(), block.begin());
    effect.process_with_sidechain(block, std::nullopt);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  report_budget(state);
}

void BM_Baseline_CopyBlock(benchmark::State& state) {
  const auto& signal = stereo_signal();
  std::vector<float> block = signal;
  for (auto _ : state) {
    std::copy(signal.begin(), signal.end(), block.begin());
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  report_budget(state);
}
BENCHMARK(BM_Baseline_CopyBlock);

void BM_Gain(benchmark::State& state) {
  GainControl control;
  control.store_number("gainDb", -3.0f);
  RuntimeEffect effect(gain::GainEffect{control});
  run(state, effect, stereo_signal());
}
BENCHMARK(BM_Gain);

void BM_GainRamp(benchmark::State& state) {
  GainControl control;
  RuntimeEffect effect(gain::GainEffect{control});
  const auto& signal = stereo_signal();
  std::vector<float> block = signal;
  bool low = false;
  for (auto _ : state) {
    control.store_number("gainDb", (low = !low) ? -6.0f : 0.0f);
    std::copy(signal.begin(), signal.end(), block.begin());
    effect.process_with_sidechain(block, std::nullopt);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  report_budget(state);
}
BENCHMARK(BM_GainRamp);

void BM_MuteFade(benchmark::State& state) {
  MuteControl control;
  RuntimeEffect effect(mute::MuteEffect{control});
  const auto& signal = stereo_signal();
  std::vector<float> block = signal;
  bool muted = false;
  for (auto _ : state) {
    control.cells().muted.store(muted = !muted);
    std::copy(signal.begin(), signal.end(), block.begin());
    effect.process_with_sidechain(block, std::nullopt);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  report_budget(state);
}
BENCHMARK(BM_MuteFade);

void BM_ChannelBalance(benchmark::State& state) {
  RuntimeEffect effect(channel_balance::ChannelBalanceEffect::create(-3.0f, 1.5f).first);
  run(state, effect, stereo_signal());
}
BENCHMARK(BM_ChannelBalance);

void BM_Saturator(benchmark::State& state) {
  RuntimeEffect effect(saturator::SaturatorEffect::create(-6.0f, 9.0f).first);
  run(state, effect, stereo_signal());
}
BENCHMARK(BM_Saturator);

EqControl eq_control() {
  EqControl control;
  for (std::size_t b = 0; b < EQ_BANDS; ++b) control.cells().gains_db[b].store(static_cast<float>(b) - 4.0f);
  return control;
}

void BM_Eq(benchmark::State& state) {
  RuntimeEffect effect(eq::EqEffect::from_state(eq_control(), 48000));
  run(state, effect, stereo_signal());
}
BENCHMARK(BM_Eq);

void BM_LevelMeter(benchmark::State& state) {
  RuntimeEffect effect(level_meter::MeterHandle("m"));
  run(state, effect, stereo_signal());
}
BENCHMARK(BM_LevelMeter);

void BM_LufsMeter(benchmark::State& state) {
  RuntimeEffect effect(lufs_meter::LufsMeterEffect(lufs_meter::LufsHandle("l"), 48000));
  run(state, effect, stereo_signal());
}
BENCHMARK(BM_LufsMeter);

void BM_WaveformTap(benchmark::State& state) {
  RuntimeEffect effect(waveform::WaveformHandle("w", 48000, waveform::SPECTRUM_FRAMES));
  run(state, effect, stereo_signal());
}
BENCHMARK(BM_WaveformTap);

// eq -> balance -> saturator -> gain -> level meter -> loudness meter, one block.
void BM_Chain(benchmark::State& state) {
  GainControl gain;
  gain.store_number("gainDb", -2.0f);
  std::vector<RuntimeEffect> chain;
  chain.emplace_back(eq::EqEffect::from_state(eq_control(), 48000));
  chain.emplace_back(channel_balance::ChannelBalanceEffect::create(-1.0f, 0.0f).first);
  chain.emplace_back(saturator::SaturatorEffect::create(-3.0f, 6.0f).first);
  chain.emplace_back(gain::GainEffect{gain});
  chain.emplace_back(level_meter::MeterHandle("m"));
  chain.emplace_back(lufs_meter::LufsMeterEffect(lufs_meter::LufsHandle("l"), 48000));
  const auto& signal = stereo_signal();
  std::vector<float> block = signal;
  for (auto _ : state) {
    std::copy(signal.begin(), signal.end(), block.begin());
    for (auto& effect : chain) effect.process_with_sidechain(block, std::nullopt);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  report_budget(state);
}
BENCHMARK(BM_Chain);

// One second of blocks (47, so that it holds one integrated-loudness and range update) after
// `minutes` of history: the library's block history grows for the whole run.
void BM_LufsMeterSecondAfterHistory(benchmark::State& state) {
  const auto minutes = static_cast<std::size_t>(state.range(0));
  lufs_meter::LufsMeterEffect meter(lufs_meter::LufsHandle("l"), 48000);
  const auto& signal = stereo_signal();
  std::vector<float> block = signal;
  for (std::size_t b = 0; b < minutes * 60 * 48000 / BLOCK_FRAMES; ++b) {
    std::copy(signal.begin(), signal.end(), block.begin());
    meter.process(block, BLOCK_FRAMES);
  }
  for (auto _ : state) {
    for (int b = 0; b < 47; ++b) {
      std::copy(signal.begin(), signal.end(), block.begin());
      meter.process(block, BLOCK_FRAMES);
    }
    benchmark::DoNotOptimize(block.data());
  }
  report_budget(state, 47.0);
}
BENCHMARK(BM_LufsMeterSecondAfterHistory)->Arg(0)->Arg(10)->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin::audio::effects

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* name : {"BM_Gain", "BM_GainRamp", "BM_MuteFade", "BM_ChannelBalance", "BM_Saturator", "BM_Eq",
                           "BM_LevelMeter", "BM_LufsMeter", "BM_WaveformTap", "BM_Chain"}) {
    pairs.emplace_back(name, "BM_Baseline_CopyBlock");
  }
  return tavrin::bench::run_with_ratios(argc, argv, std::move(pairs));
}
