// Cost of each built-in effect and meter per 1024-frame stereo block, and of typical chains as
// a share of the block's real-time budget (1024 frames at 48000 Hz = 21.33 ms). A plain copy of
// the block is the baseline.

#include "audio/effects/channel_balance.h"
#include "audio/effects/compressor.h"
#include "audio/effects/db.h"
#include "audio/effects/de_esser.h"
#include "audio/effects/declick.h"
#include "audio/effects/delay.h"
#include "audio/effects/effect.h"
#include "audio/effects/eq.h"
#include "audio/effects/gain.h"
#include "audio/effects/gr_handle.h"
#include "audio/effects/level_meter.h"
#include "audio/effects/limiter.h"
#include "audio/effects/lufs_meter.h"
#include "audio/effects/mute.h"
#include "audio/effects/noise_gate.h"
#include "audio/effects/reverb.h"
#include "audio/effects/runtime_effect.h"
#include "audio/effects/saturator.h"
#include "audio/effects/waveform.h"
#include "bench/ratio_reporter.h"
#include "tests/support/effect_test_signal.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <vector>

namespace tavrin::audio::effects {
namespace {

constexpr double BLOCK_SECONDS = 1024.0 / 48000.0;

// The time per iteration as a percentage of one block's budget (shown with a time suffix by the
// console: "1.9s" reads 1.9 %).
void report_budget(benchmark::State& state, double blocks_per_iteration = 1.0) {
  // The library multiplies an iteration-invariant rate by the iterations, divides by the elapsed
  // time and then inverts, which leaves time per iteration divided by this value. For one block
  // the value is 0.02133 / 100 = 0.0002133 s, so an iteration of 213.3 µs reads 1 and one of 426.7
  // µs reads 2. An iteration that handles several blocks has to pass their number, or the
  // percentage comes out that many times too high.
  state.counters["budget_pct"] =
      benchmark::Counter(BLOCK_SECONDS * blocks_per_iteration / 100.0,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const std::vector<float>& stereo_signal() {
  // Built on the first call and then shared by the benchmarks, which fetch it before their timed
  // loops. Effects work in place, so callers process a copy and leave this one untouched.
  static const auto signal = test::sine(997.0, 0.6, BLOCK_FRAMES, 2);
  return signal;
}

// Times an effect on the same input block over and over. The effect keeps its state from one
// iteration to the next, so filters, envelopes and delay lines run on as they would in a
// continuous stream.
void run(benchmark::State& state, RuntimeEffect& effect, const std::vector<float>& signal) {
  std::vector<float> block = signal;
  for (auto _ : state) {
    // Needed in every iteration, because the effect has overwritten the block and would otherwise
    // be fed its own output. The copy is timed too, and the baseline shows its share.
    std::copy(signal.begin(), signal.end(), block.begin());
    effect.process_with_sidechain(block, std::nullopt);
    benchmark::DoNotOptimize(block.data());
    // Together with the line above, makes the compiler treat the samples as read and changed by
    // someone else, so it can neither drop the writes nor carry values over to the next iteration.
    benchmark::ClobberMemory();
  }
  report_budget(state);
}

void BM_Baseline_CopyBlock(benchmark::State& state) {
  const auto& signal = stereo_signal();
  std::vector<float> block = signal;
  // The same loop as in run() without the effect, so the difference between the two is the effect
  // itself.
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
  // The effect is built before the timed writes to `control`, so this measurement depends on those
  // writes reaching the effect. The same holds for the mute benchmark.
  RuntimeEffect effect(gain::GainEffect{control});
  const auto& signal = stereo_signal();
  std::vector<float> block = signal;
  bool low = false;
  for (auto _ : state) {
    // The first iteration stores -6 dB, the second 0 dB, and so on. With a new target before every
    // block the gain has a 6 dB change to deal with each time, where BM_Gain holds one value.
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
    // Flips before every block, starting with muted, so that each block meets a change of state
    // and not a steady mute or a plain pass-through.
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
  // A different gain for each band: band 0 gets -4 dB, band 4 gets 0 dB, and later ones are
  // boosted by 1 dB more each. The equaliser variants share these settings, so their times can be
  // compared.
  for (std::size_t b = 0; b < EQ_BANDS; ++b) control.cells().gains_db[b].store(static_cast<float>(b) - 4.0f);
  return control;
}

void BM_Eq(benchmark::State& state) {
  RuntimeEffect effect(eq::EqEffect::from_state(eq_control(), 48000));
  run(state, effect, stereo_signal());
}
BENCHMARK(BM_Eq);

// The equaliser as it was before its bands were phase-compensated: the same crossovers in single
// precision, the bands summed straight off the tree (36 biquad steps per sample and channel).
class UncompensatedEq {
 public:
  explicit UncompensatedEq(const EqControl& control) : control_(control) {
    const eq::ChannelChain chain(48000);
    for (std::size_t k = 0; k < eq::CROSSOVERS; ++k) {
      // Only the first stage is kept, and process() runs it twice with separate state. That stands
      // for the whole filter as long as both of its stages have the same coefficients.
      lowpass_[k] = single(chain.lowpass()[k].stages[0]);
      highpass_[k] = single(chain.highpass()[k].stages[0]);
    }
    for (auto& channel : state_) channel = {};
  }

  // Splits each sample by a chain of crossovers: at each one the lowpass output becomes a band and
  // the highpass output goes on to the next. `samples` is interleaved stereo and must start with a
  // left sample.
  void process(std::span<float> samples) noexcept {
    std::array<float, EQ_BANDS> gains;
    for (std::size_t b = 0; b < EQ_BANDS; ++b) {
      const float db = control_.cells().gains_db[b].load();
      // Gains are read once per block and applied without a ramp. At -60 dB or below a band is
      // switched off entirely, where the formula would still give 0.001; -4 dB gives 10^(-0.2),
      // about 0.631.
      gains[b] = db <= -60.0f ? 0.0f : std::pow(10.0f, db / 20.0f);
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Even indices are the left channel and odd ones the right, each with its own filter memory.
      auto& st = state_[i & 1];
      float rest = samples[i];
      float sum = 0.0f;
      for (std::size_t k = 0; k < eq::CROSSOVERS; ++k) {
        // The inner call runs first, so slot 1 belongs to the first lowpass pass and slot 0 to the
        // second; the highpass uses slots 3 and 2 in the same way. The lowpass has to be taken
        // before the next line, which replaces its input `rest`.
        const float lp = step(lowpass_[k], st[k][0], step(lowpass_[k], st[k][1], rest));
        rest = step(highpass_[k], st[k][2], step(highpass_[k], st[k][3], rest));
        sum += lp * gains[k];
      }
      // What is left after the last crossover is the top band, which is why there is one more gain
      // than there are crossovers.
      samples[i] = sum + rest * gains[eq::CROSSOVERS];
    }
  }

 private:
  struct Coefficients {
    float b0, b1, b2, a1, a2;
  };
  struct State {
    float z1 = 0, z2 = 0;
  };
  // Narrows the double-precision design to float, so that the whole filter runs in single
  // precision.
  static Coefficients single(const eq::Biquad& q) {
    return {static_cast<float>(q.b0), static_cast<float>(q.b1), static_cast<float>(q.b2), static_cast<float>(q.a1),
            static_cast<float>(q.a2)};
  }
  // One biquad step in transposed direct form II, with the coefficients already divided by a0. z1
  // must be updated before z2, because it takes in the z2 of the previous sample.
  static float step(const Coefficients& c, State& s, float x) noexcept {
    const float y = c.b0 * x + s.z1;
    s.z1 = c.b1 * x - c.a1 * y + s.z2;
    s.z2 = c.b2 * x - c.a2 * y;
    return y;
  }

  EqControl control_;
  std::array<Coefficients, eq::CROSSOVERS> lowpass_{};
  std::array<Coefficients, eq::CROSSOVERS> highpass_{};
  // Indexed by channel, then crossover, then filter pass: two slots for the lowpass and two for
  // the highpass. No two passes may share a slot, since each remembers its own past input.
  std::array<std::array<std::array<State, 4>, eq::CROSSOVERS>, 2> state_{};
};

void BM_EqUncompensated(benchmark::State& state) {
  UncompensatedEq effect(eq_control());
  const auto& signal = stereo_signal();
  std::vector<float> block = signal;
  for (auto _ : state) {
    std::copy(signal.begin(), signal.end(), block.begin());
    // Called directly and not through RuntimeEffect, so any cost of that wrapper is absent here
    // but present in BM_Eq.
    effect.process(block);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  report_budget(state);
}
BENCHMARK(BM_EqUncompensated);

// The compensated equaliser in its per-sample form (the whole band tree, stereo pair in one
// register, sample after sample), as the effect ran it before the block form.
void BM_EqPerSampleTree(benchmark::State& state) {
  const EqControl control = eq_control();
  eq::StereoChain chain(48000);
  const auto& signal = stereo_signal();
  std::vector<float> block = signal;
  for (auto _ : state) {
    std::copy(signal.begin(), signal.end(), block.begin());
    std::array<float, EQ_BANDS> gains;
    // Read inside the timed loop, once per block, so the conversion from decibels is part of the
    // measured cost.
    for (std::size_t b = 0; b < EQ_BANDS; ++b) gains[b] = db_to_gain(control.cells().gains_db[b].load());
    for (std::size_t i = 0; i < BLOCK_FRAMES; ++i) {
      // Packs the left and right sample of one frame together, so a single call advances both
      // channels. The results are narrowed back to float on the way out.
      const eq::StereoSample y = chain.process(eq::StereoSample{block[2 * i], block[2 * i + 1]}, gains);
      block[2 * i] = static_cast<float>(y[0]);
      block[2 * i + 1] = static_cast<float>(y[1]);
    }
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  report_budget(state);
}
BENCHMARK(BM_EqPerSampleTree);

// A signal that keeps the dynamics working: a tone whose level jumps every 256 frames.
const std::vector<float>& dynamic_signal() {
  static const auto signal = [] {
    auto s = test::sine(997.0, 0.9, BLOCK_FRAMES, 2);
    // The index counts interleaved samples, so 512 of them are 256 frames, and a block runs loud,
    // quiet, loud, quiet. The peaks are 0.9 (about -0.9 dB) and 0.045 (about -26.9 dB), which puts
    // the limiter's -6 dB ceiling and the compressor's -18 dB threshold between the two levels. As
    // the block repeats, its quiet end is followed by a loud start.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] *= (i / 512) % 2 == 0 ? 1.0f : 0.05f;
    return s;
  }();
  return signal;
}

void BM_Limiter(benchmark::State& state) {
  graph::LimiterData record;
  record.ceiling_db = -6.0f;
  // The benchmark's argument is the lookahead in milliseconds.
  record.lookahead_ms = static_cast<float>(state.range(0));
  record.release_ms = 50.0f;
  RuntimeEffect effect(limiter::LimiterEffect::create(record, 48000).effect);
  run(state, effect, dynamic_signal());
}
// 5 ms (240 frames) and the 100 ms limit (4800 frames): the sliding maximum costs the same.
BENCHMARK(BM_Limiter)->Arg(5)->Arg(100);

// Against dynamic_signal() the loud parts peak about 17 dB above this threshold and the quiet ones
// about 9 dB below it. Both lie outside the 6 dB knee, so the level has to cross it at every jump.
// The mastering chain uses the same settings.
CompressorControl compressor_control() {
  CompressorControl control;
  control.store_number("thresholdDb", -18.0f);
  control.store_number("ratio", 4.0f);
  control.store_number("attackMs", 5.0f);
  control.store_number("releaseMs", 80.0f);
  control.store_number("kneeDb", 6.0f);
  control.store_number("makeupDb", 3.0f);
  return control;
}

void BM_Compressor(benchmark::State& state) {
  RuntimeEffect effect(compressor::CompressorEffect(compressor_control(), 48000, new_gr_cell()));
  run(state, effect, dynamic_signal());
}
BENCHMARK(BM_Compressor);

void BM_NoiseGate(benchmark::State& state) {
  NoiseGateControl control;
  control.store_number("thresholdDb", -30.0f);
  control.store_number("rangeDb", -40.0f);
  control.store_number("attackMs", 1.0f);
  control.store_number("holdMs", 5.0f);
  control.store_number("releaseMs", 50.0f);
  RuntimeEffect effect(noise_gate::NoiseGateEffect(control, 48000, new_gr_cell()));
  run(state, effect, dynamic_signal());
}
BENCHMARK(BM_NoiseGate);

void BM_Delay(benchmark::State& state) {
  DelayControl control;
  // 375 ms is 18000 frames at 48 kHz, or about 17.6 blocks, so the echo comes from well before the
  // block being processed.
  control.store_number("timeMs", 375.0f);
  control.store_number("feedback", 0.4f);
  control.store_number("mix", 0.3f);
  RuntimeEffect effect(delay::DelayEffect::from_state(control, 48000));
  run(state, effect, stereo_signal());
}
BENCHMARK(BM_Delay);

// Shared by the steady-tone, silence and mastering-chain benchmarks, so that their reverb figures
// describe the same settings.
ReverbControl reverb_control() {
  ReverbControl control;
  control.store_number("roomSize", 0.7f);
  control.store_number("damping", 0.4f);
  control.store_number("width", 1.0f);
  control.store_number("mix", 0.25f);
  return control;
}

void BM_Reverb(benchmark::State& state) {
  RuntimeEffect effect(reverb::ReverbEffect::from_state(reverb_control(), 48000));
  run(state, effect, stereo_signal());
}
BENCHMARK(BM_Reverb);

void BM_Declick(benchmark::State& state) {
  graph::DeclickData record;
  record.sensitivity = 0.7f;
  RuntimeEffect effect(declick::DeclickEffect::create(record, 48000).first);
  // Deliberately a copy and not a reference: the clicks written below must not end up in the
  // signal the other benchmarks share.
  auto signal = stereo_signal();
  // They fall on frames 50, 250, 450, 650 and 850, in the left channel only, and reach 0.95 where
  // the tone peaks at 0.6.
  for (std::size_t f = 50; f < BLOCK_FRAMES; f += 200) signal[2 * f] = 0.95f;  // five clicks a block
  run(state, effect, signal);
}
BENCHMARK(BM_Declick);

DeEsserControl de_esser_control() {
  DeEsserControl control;
  control.store_number("frequency", 6000.0f);
  control.store_number("thresholdDb", -30.0f);
  control.store_number("ratio", 4.0f);
  return control;
}

void BM_DeEsser(benchmark::State& state) {
  RuntimeEffect effect(de_esser::DeEsserEffect::from_state(de_esser_control(), 48000));
  run(state, effect, stereo_signal());
}
BENCHMARK(BM_DeEsser);

// Blocks of silence after a loud tone, once the tails have decayed below the smallest normal
// float: without flushing subnormals these cost many times a normal block.
void silence_after_signal(benchmark::State& state, RuntimeEffect& effect) {
  std::vector<float> block = stereo_signal();
  effect.process_with_sidechain(block, std::nullopt);
  const std::vector<float> silence(STEREO_BLOCK_SAMPLES, 0.0f);
  // 47 blocks last about one second (47 * 21.33 ms), so this is some 30 seconds of silence, run
  // before timing starts.
  for (int b = 0; b < 47 * 30; ++b) {
    // Has to be refilled each time, because the effect writes its decaying tail into the block.
    block = silence;
    effect.process_with_sidechain(block, std::nullopt);
  }
  // The effect comes in by reference and keeps its decayed state, so the timed loop starts where
  // the silence left off.
  run(state, effect, silence);
}

void BM_EqSilenceAfterSignal(benchmark::State& state) {
  // Built as in BM_Eq, so the ratio between the two shows what the silent input alone changes.
  RuntimeEffect effect(eq::EqEffect::from_state(eq_control(), 48000));
  silence_after_signal(state, effect);
}
BENCHMARK(BM_EqSilenceAfterSignal);

void BM_ReverbSilenceAfterSignal(benchmark::State& state) {
  RuntimeEffect effect(reverb::ReverbEffect::from_state(reverb_control(), 48000));
  silence_after_signal(state, effect);
}
BENCHMARK(BM_ReverbSilenceAfterSignal);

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

// The loudness readings of one block through libebur128, as the meter took them before it
// measured on its own: frames added, momentary, short-term and both channels' true and sample
// peaks read after every block.
void BM_LufsLibebur128(benchmark::State& state) {
  // The integrated and range modes are switched on although the loop never reads them, as the
  // library then does their bookkeeping while frames are added.
  ebur128_state* meter = ebur128_init(2, 48000,
                                      EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA |
                                          EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK);
  const auto& signal = stereo_signal();
  // Summing every reading into a value that is handed to DoNotOptimize keeps the compiler from
  // discarding the queries.
  double sink = 0.0;
  for (auto _ : state) {
    // The count is in frames, not samples: 1024 frames are 2048 floats here. The library only
    // reads its input, so this loop needs no copy of the block.
    ebur128_add_frames_float(meter, signal.data(), BLOCK_FRAMES);
    double value = 0.0;
    ebur128_loudness_momentary(meter, &value);
    sink += value;
    ebur128_loudness_shortterm(meter, &value);
    sink += value;
    for (unsigned c = 0; c < 2; ++c) {
      ebur128_true_peak(meter, c, &value);
      sink += value;
      ebur128_sample_peak(meter, c, &value);
      sink += value;
    }
    benchmark::DoNotOptimize(sink);
  }
  // Takes the address of the pointer, frees the state and sets the pointer to null.
  ebur128_destroy(&meter);
  report_budget(state);
}
BENCHMARK(BM_LufsLibebur128);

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
  // The local variable does not hide the namespace of the same name, because a name in front of ::
  // is looked up among namespaces and types only.
  chain.emplace_back(gain::GainEffect{gain});
  chain.emplace_back(level_meter::MeterHandle("m"));
  chain.emplace_back(lufs_meter::LufsMeterEffect(lufs_meter::LufsHandle("l"), 48000));
  const auto& signal = stereo_signal();
  std::vector<float> block = signal;
  for (auto _ : state) {
    std::copy(signal.begin(), signal.end(), block.begin());
    // Every effect works in place on the one block, so the order of the vector is the signal path
    // and each stage gets the output of the one before. The block is copied in once per iteration,
    // not once per effect.
    for (auto& effect : chain) effect.process_with_sidechain(block, std::nullopt);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  report_budget(state);
}
BENCHMARK(BM_Chain);

// A mastering chain: eq -> compressor -> limiter -> de-esser -> reverb -> level meter -> loudness
// meter, one block. The target is under 2 % of the block's budget.
void BM_MasteringChain(benchmark::State& state) {
  graph::LimiterData limit;
  limit.ceiling_db = -1.0f;
  limit.lookahead_ms = 5.0f;
  limit.release_ms = 50.0f;
  std::vector<RuntimeEffect> chain;
  chain.emplace_back(eq::EqEffect::from_state(eq_control(), 48000));
  // Each dynamics effect here gets a new cell of its own, so two of them never write to the same
  // one.
  chain.emplace_back(compressor::CompressorEffect(compressor_control(), 48000, new_gr_cell()));
  chain.emplace_back(limiter::LimiterEffect::create(limit, 48000).effect);
  chain.emplace_back(de_esser::DeEsserEffect::from_state(de_esser_control(), 48000));
  chain.emplace_back(reverb::ReverbEffect::from_state(reverb_control(), 48000));
  chain.emplace_back(level_meter::MeterHandle("m"));
  chain.emplace_back(lufs_meter::LufsMeterEffect(lufs_meter::LufsHandle("l"), 48000));
  // The changing level gives the compressor and the limiter something to do; a steady tone would
  // let them settle.
  const auto& signal = dynamic_signal();
  std::vector<float> block = signal;
  for (auto _ : state) {
    std::copy(signal.begin(), signal.end(), block.begin());
    for (auto& effect : chain) effect.process_with_sidechain(block, std::nullopt);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  // The 2 % target corresponds to about 427 µs per iteration.
  report_budget(state);
}
BENCHMARK(BM_MasteringChain);

// One second of blocks (47, so that it holds one integrated-loudness and range update) after
// `minutes` of history: the cost stays flat however long the meter has run.
void BM_LufsMeterSecondAfterHistory(benchmark::State& state) {
  const auto minutes = static_cast<std::size_t>(state.range(0));
  lufs_meter::LufsMeterEffect meter(lufs_meter::LufsHandle("l"), 48000);
  const auto& signal = stereo_signal();
  std::vector<float> block = signal;
  // Ten minutes are 28125 blocks and sixty are 168750; with 0 the meter starts fresh. The division
  // comes last, so nothing is lost to rounding before it. The library may call this function
  // several times to settle the iteration count, and the history is built again on each call,
  // outside the timing.
  for (std::size_t b = 0; b < minutes * 60 * 48000 / BLOCK_FRAMES; ++b) {
    std::copy(signal.begin(), signal.end(), block.begin());
    meter.process(block, BLOCK_FRAMES);
  }
  for (auto _ : state) {
    // 47 blocks are 48128 frames, just over the 48000 of one second; 46 would give 47104 and could
    // miss the update.
    for (int b = 0; b < 47; ++b) {
      std::copy(signal.begin(), signal.end(), block.begin());
      meter.process(block, BLOCK_FRAMES);
    }
    benchmark::DoNotOptimize(block.data());
  }
  // An iteration covers 47 blocks, so their number is passed to keep the figure a share of one
  // block's budget.
  report_budget(state, 47.0);
}
BENCHMARK(BM_LufsMeterSecondAfterHistory)->Arg(0)->Arg(10)->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin::audio::effects

// Lists which benchmark is set against which before handing over to the runner. The names are
// plain strings, so renaming a benchmark means changing it here as well.
int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* name : {"BM_Gain", "BM_GainRamp", "BM_MuteFade", "BM_ChannelBalance", "BM_Saturator", "BM_Eq",
                           "BM_LevelMeter", "BM_LufsMeter", "BM_WaveformTap", "BM_Chain"}) {
    pairs.emplace_back(name, "BM_Baseline_CopyBlock");
  }
  // BM_Eq occurs in several pairs, which a list allows and a map keyed by name would not.
  pairs.emplace_back("BM_Eq", "BM_EqUncompensated");
  pairs.emplace_back("BM_Eq", "BM_EqPerSampleTree");
  pairs.emplace_back("BM_LufsMeter", "BM_LufsLibebur128");
  // Here the same effect on an ordinary tone is the reference: a ratio far above 1 would mean that
  // decayed tails have become expensive.
  pairs.emplace_back("BM_EqSilenceAfterSignal", "BM_Eq");
  pairs.emplace_back("BM_ReverbSilenceAfterSignal", "BM_Reverb");
  // The number after the slash is the benchmark's argument, which the library adds to the name. It
  // has to match the Arg values registered for BM_Limiter.
  pairs.emplace_back("BM_Limiter/100", "BM_Limiter/5");
  return tavrin::bench::run_with_ratios(argc, argv, std::move(pairs));
}
