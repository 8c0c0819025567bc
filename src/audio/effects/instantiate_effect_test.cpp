/*
 * Builds effect instances from node records and checks them by the samples they return and by the
 * cells and handles they share. Each test owns an EffectRegistry, and the sharing under test comes
 * from passing that one registry and node id to several calls, so the order of the calls matters:
 * the first call enters the state and later ones find it. Records come from the small builder
 * functions, go through make into instantiate_effect, and the resulting effect is then run over a
 * block with process_with_sidechain. The plugin test also blocks real offload workers and has to
 * release them before it ends.
 */
#include "audio/effects/instantiate_effect.h"

#include "audio/effects/effect.h"
#include "audio/effects/offload/offload.h"
#include "logs/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::audio::effects {
namespace {

using Spec = graph::EffectSpec;

Spec gain_spec(float db, bool bypassed = false) {
  Spec::Gain gain;
  gain.gain_db = db;
  gain.bypassed = bypassed;
  return Spec{gain};
}

// Fixes the arguments that most tests don't vary: 48000 Hz, offload on, first instance of the
// node, two channels. Tests that share a registry without naming an id all land on node "n", which
// is what makes a second call a rebuild. Tests needing another rate or inline processing call
// instantiate_effect directly.
InstantiatedEffect make(const Spec& spec, EffectRegistry& registry, std::string_view id = "n") {
  return instantiate_effect(spec, id, 48000, true, true, 2, registry);
}

// The first sample of a block of ones after one pass through `effect`.
float gain_of(RuntimeEffect& effect) {
  std::vector<float> block(STEREO_BLOCK_SAMPLES, 1.0f);
  effect.process_with_sidechain(block, std::nullopt);
  // Takes the last sample, where a ramp within the block has progressed furthest; an effect that
  // starts at its final value gives the same number anywhere in the block.
  return block.back();
}

// Two instances of one node must follow one control, so a change stored through the first call's
// control has to reach both. Only the first call returns the control and reports the bypass flag
// as created; otherwise the pipeline would publish them twice.
TEST(InstantiateEffect, ANodeMadeTwiceSharesOneControlReturnedOnlyTheFirstTime) {
  EffectRegistry registry;
  auto first = make(gain_spec(0.0f), registry);
  auto second = make(gain_spec(0.0f), registry);
  ASSERT_TRUE(first.control.has_value());
  EXPECT_FALSE(second.control.has_value());
  EXPECT_TRUE(first.bypass_created);
  EXPECT_FALSE(second.bypass_created);
  EXPECT_EQ(first.bypass, second.bypass);
  EXPECT_EQ(registry.controls.size(), 1u);

  first.control->store_number("gainDb", -60.0f);
  gain_of(first.effect);  // the ramp down
  gain_of(second.effect);
  // The result is exactly zero, not the 0.001 that 10^(-60/20) gives, so a gain of -60 dB counts
  // as silence. Both instances are run once beforehand because each has its own ramp to finish.
  EXPECT_EQ(gain_of(first.effect), 0.0f);
  EXPECT_EQ(gain_of(second.effect), 0.0f);
}

TEST(InstantiateEffect, ARebuiltNodeStartsFromItsLiveValuesNotTheRecord) {
  EffectRegistry registry;
  auto first = make(gain_spec(0.0f, true), registry);
  // The live values are moved away from the record in both respects: the record says 0 dB and
  // bypassed, the cells now say -12 dB and active. The rebuild below uses the same record, so an
  // output of 10^(-12/20) = 0.251189 can only come from the cells.
  first.control->store_number("gainDb", -12.0f);
  first.bypass->store(false);
  auto rebuilt = make(gain_spec(0.0f, true), registry);
  EXPECT_FALSE(rebuilt.bypass->load());
  // No ramp on the first block: the instance starts at the cell's value.
  std::vector<float> block(STEREO_BLOCK_SAMPLES, 1.0f);
  rebuilt.effect.process_with_sidechain(block, std::nullopt);
  EXPECT_FLOAT_EQ(block.front(), 0.25118864f);  // -12 dB
  EXPECT_EQ(block.front(), block.back());
}

TEST(InstantiateEffect, ANodeWhoseKindChangedGetsAFreshControlOfItsNewKind) {
  EffectRegistry registry;
  make(gain_spec(-6.0f), registry);
  Spec::Mute mute;
  mute.muted = true;
  auto as_mute = make(Spec{mute}, registry);
  ASSERT_TRUE(as_mute.control.has_value());
  EXPECT_NE(as_mute.control->get_if<MuteControl>(), nullptr);
  EXPECT_NE(registry.find_control<MuteControl>("n"), std::nullopt);
  // A node id holds one control at a time: entering the mute control displaced the gain control,
  // so a lookup by the old kind finds nothing.
  EXPECT_EQ(registry.find_control<GainControl>("n"), std::nullopt);
  EXPECT_EQ(gain_of(as_mute.effect), 0.0f) << "built muted: silent from the first block";
}

// One row of the parameterised test. The name becomes the suffix of the generated test name, so it
// must be unique within the suite and use only characters GoogleTest accepts there.
struct RecordCase {
  const char* name;
  Spec spec;
  std::vector<float> input;     // one stereo frame, repeated over the block
  std::vector<float> expected;  // the last frame after one block
};

class InstantiateFromRecord : public testing::TestWithParam<RecordCase> {};

// Each case gets a new registry, so the control is always created from the record rather than
// found. The same frame fills the whole block and only the last frame is compared, which leaves
// ramps, envelopes and delay lines the block's length to settle.
TEST_P(InstantiateFromRecord, BuildsTheKindFromItsRecord) {
  const auto& c = GetParam();
  EffectRegistry registry;
  auto made = make(c.spec, registry);
  EXPECT_TRUE(made.control.has_value());
  EXPECT_EQ(made.latency_frames, 0u);
  EXPECT_FALSE(made.full_width);
  std::vector<float> block(STEREO_BLOCK_SAMPLES);
  for (std::size_t f = 0; f < BLOCK_FRAMES; ++f) {
    block[2 * f] = c.input[0];
    block[2 * f + 1] = c.input[1];
  }
  made.effect.process_with_sidechain(block, std::nullopt);
  EXPECT_NEAR(block[STEREO_BLOCK_SAMPLES - 2], c.expected[0], 1e-5f);
  EXPECT_NEAR(block[STEREO_BLOCK_SAMPLES - 1], c.expected[1], 1e-5f);
}

Spec balance(float l, float r) {
  Spec::ChannelBalance data;
  data.left_gain_db = l;
  data.right_gain_db = r;
  return Spec{data};
}
Spec saturator(float t, float d) {
  Spec::Saturator data;
  data.threshold_db = t;
  data.drive_db = d;
  return Spec{data};
}
// Sets every band to -60 dB, which the case below expects to silence the signal altogether.
Spec eq_removing_all() {
  Spec::Eq data;
  data.gains_db.fill(-60.0f);
  return Spec{data};
}
Spec compressor(float threshold_db, float ratio, float makeup_db) {
  Spec::Compressor data;
  data.threshold_db = threshold_db;
  data.ratio = ratio;
  data.makeup_db = makeup_db;
  return Spec{data};
}
Spec noise_gate(float threshold_db, float range_db) {
  Spec::NoiseGate data;
  data.threshold_db = threshold_db;
  data.range_db = range_db;
  return Spec{data};
}
Spec delay(float time_ms, float mix) {
  Spec::Delay data;
  data.time_ms = time_ms;
  data.mix = mix;
  return Spec{data};
}
Spec reverb(float mix) {
  Spec::Reverb data;
  data.room_size = 0.5f;
  data.mix = mix;
  return Spec{data};
}
Spec de_esser(float ratio) {
  Spec::DeEsser data;
  data.frequency = 6000.0f;
  data.threshold_db = -40.0f;
  data.ratio = ratio;
  return Spec{data};
}
Spec limiter(float ceiling_db, float lookahead_ms) {
  Spec::Limiter data;
  data.ceiling_db = ceiling_db;
  data.lookahead_ms = lookahead_ms;
  data.release_ms = 50.0f;
  return Spec{data};
}

// Expected values follow from the records. The saturator's match x(27+x²)/(27+9x²): 0.5 gives
// 13.625/29.25 = 0.465812 and 3 gives 108/108 = 1. For the 4:1 compressor, 0.316228 is -10 dB, 10
// dB over the threshold; a quarter of that remains, so -17.5 dB or 0.133352. The closed gate gives
// 0.5 × 0.501187 = 0.250594. The fully wet delay equals its input because 10 ms is 480 frames, so
// by the last frame the constant input has come through.
INSTANTIATE_TEST_SUITE_P(Kinds, InstantiateFromRecord,
                         testing::Values(RecordCase{"gain", gain_spec(-6.0f), {1.0f, -1.0f}, {0.501187f, -0.501187f}},
                                         RecordCase{"balance", balance(-6.0f, -60.0f), {1.0f, 1.0f}, {0.501187f, 0.0f}},
                                         RecordCase{"saturator", saturator(0.0f, 0.0f), {0.5f, 3.0f}, {0.465812f, 1.0f}},
                                         RecordCase{"eq", eq_removing_all(), {0.5f, 0.5f}, {0.0f, 0.0f}},
                                         RecordCase{"compressor_makeup_only", compressor(0.0f, 1.0f, 6.0f), {0.5f, -0.25f},
                                                    {0.997631f, -0.498815f}},
                                         RecordCase{"compressor_4_to_1", compressor(-20.0f, 4.0f, 0.0f),
                                                    {0.316228f, 0.0f}, {0.133352f, 0.0f}},
                                         RecordCase{"gate_closed_to_range", noise_gate(0.0f, -6.0f), {0.5f, 0.5f},
                                                    {0.250594f, 0.250594f}},
                                         RecordCase{"delay_dry", delay(10.0f, 0.0f), {0.5f, -0.5f}, {0.5f, -0.5f}},
                                         RecordCase{"delay_wet", delay(10.0f, 1.0f), {0.5f, -0.5f}, {0.5f, -0.5f}},
                                         RecordCase{"reverb_dry", reverb(0.0f), {0.3f, 0.7f}, {0.3f, 0.7f}},
                                         RecordCase{"de_esser_ratio_one", de_esser(1.0f), {0.3f, 0.7f}, {0.3f, 0.7f}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(InstantiateEffect, MetersShareOneHandlePerNodeAndStartUnbypassed) {
  EffectRegistry registry;
  auto first = make(Spec{Spec::LevelMeter{}}, registry, "m");
  auto second = make(Spec{Spec::LevelMeter{}}, registry, "m");
  ASSERT_TRUE(first.meter.has_value());
  EXPECT_FALSE(second.meter.has_value());
  EXPECT_FALSE(first.control.has_value());
  EXPECT_FALSE(first.bypass->load());
  std::vector<float> block(4 * BLOCK_FRAMES, 0.25f);
  // The second instance processes and the first call's handle is read, which proves that they
  // share it. The block holds four channels although make passes a width of 2: a meter takes the
  // channel count from the block, hence four peaks.
  second.effect.process_with_sidechain(block, std::nullopt);
  EXPECT_EQ(first.meter->snapshot_and_decay().peaks, (std::vector<float>(4, 0.25f)));

  auto lufs = make(Spec{Spec::LufsMeter{}}, registry, "l");
  auto lufs_again = make(Spec{Spec::LufsMeter{}}, registry, "l");
  ASSERT_TRUE(lufs.lufs.has_value());
  EXPECT_FALSE(lufs_again.lufs.has_value());
  std::vector<float> stereo(2 * BLOCK_FRAMES, 0.5f);
  lufs_again.effect.process_with_sidechain(stereo, std::nullopt);
  // The sample peak is kept in decibels: 20·log10(0.5) = -6.0206.
  EXPECT_NEAR(lufs.lufs->cells().sample_peak.load(), -6.0206f, 1e-3f);
}

TEST(InstantiateEffect, WaveformAndSpectrumTapsHoldTheirOwnRingSizes) {
  EffectRegistry registry;
  auto waveform = make(Spec{Spec::Waveform{}}, registry, "w");
  auto spectrum = make(Spec{Spec::Spectrum{}}, registry, "s");
  ASSERT_TRUE(waveform.waveform.has_value());
  ASSERT_TRUE(spectrum.waveform.has_value());
  EXPECT_EQ(waveform.waveform->snapshot().samples.size(), 1024u);
  EXPECT_EQ(spectrum.waveform->snapshot().samples.size(), 4096u);
  EXPECT_FALSE(make(Spec{Spec::Spectrum{}}, registry, "s").waveform.has_value());
}

// The three kinds that report gain reduction share one cell per node, held as a linear factor
// where 1.0 means no reduction. The input of 0.9, about -0.9 dB, lies above the limiter's ceiling
// and the compressor's threshold but below the gate's threshold of 0 dB, so each of them turns it
// down. Unlike the control, the gr handle is returned on a rebuild too.
TEST(InstantiateEffect, DynamicsInstancesShareTheNodesGainReductionCell) {
  for (const Spec& spec : {limiter(-6.0f, 5.0f), compressor(-30.0f, 8.0f, 0.0f), noise_gate(0.0f, -40.0f)}) {
    EffectRegistry registry;
    auto first = make(spec, registry, "d");
    ASSERT_TRUE(first.gr.has_value());
    EXPECT_EQ(first.gr->node_id, "d");
    EXPECT_EQ(first.gr->cell->load(), 1.0f);
    EXPECT_EQ(registry.gr.at("d"), first.gr->cell);
    // A rebuilt instance on the found cells writes the same reading.
    auto rebuilt = make(spec, registry, "d");
    EXPECT_FALSE(rebuilt.control.has_value());
    ASSERT_TRUE(rebuilt.gr.has_value());
    EXPECT_EQ(rebuilt.gr->cell, first.gr->cell);
    std::vector<float> loud(STEREO_BLOCK_SAMPLES, 0.9f);
    for (int b = 0; b < 2; ++b) rebuilt.effect.process_with_sidechain(loud, std::nullopt);
    EXPECT_LT(first.gr->cell->load(), 1.0f);
    // A node built anew (its control of another kind) starts a new reading.
    make(gain_spec(0.0f), registry, "d");
    // The gain node made just before displaced the dynamics control, so this call creates a new
    // one and with it a new cell. An instance still running on the old cell then can't disturb the
    // new reading.
    auto fresh = make(spec, registry, "d");
    ASSERT_TRUE(fresh.control.has_value());
    EXPECT_NE(fresh.gr->cell, first.gr->cell);
    EXPECT_EQ(registry.gr.at("d"), fresh.gr->cell);
  }
}

// Look-ahead becomes frames at the sample rate: 5 ms × 48 = 240, and 100 ms × 48 = 4800 is the
// upper bound. A look-ahead of zero still costs 4 frames. The declick's delay follows the rate,
// 247 frames at 48000 Hz and 227 at 44100 Hz, about 5.15 ms in both.
TEST(InstantiateEffect, TheLimiterAndTheDeclickReportTheirDelay) {
  EffectRegistry registry;
  EXPECT_EQ(make(limiter(-1.0f, 5.0f), registry, "a").latency_frames, 240u);
  EXPECT_EQ(make(limiter(-1.0f, 0.0f), registry, "b").latency_frames, 4u);
  EXPECT_EQ(make(limiter(-1.0f, 60000.0f), registry, "c").latency_frames, 4800u) << "clamped at 100 ms";
  // A rebuild reads the look-ahead from the record again; the other values come from the cells.
  auto rebuilt = make(limiter(-40.0f, 10.0f), registry, "a");
  EXPECT_EQ(rebuilt.latency_frames, 480u);
  // The cell still holds the first record's ceiling, 10^(-1/20) = 0.891251; the -40 dB of the
  // second record was not stored.
  EXPECT_NEAR(registry.find_control<LimiterControl>("a")->cells().ceiling.load(), 0.891251f, 1e-6f);
  Spec::Declick declick;
  auto made = make(Spec{declick}, registry, "k");
  EXPECT_EQ(made.latency_frames, 247u);
  EXPECT_EQ(make(Spec{declick}, registry, "k").latency_frames, 247u);
  EXPECT_EQ(instantiate_effect(Spec{declick}, "k44", 44100, true, true, 2, registry).latency_frames, 227u);
  // All four share node "z", so each call replaces the control of the kind before it.
  for (const Spec& spec : {compressor(0.0f, 2.0f, 0.0f), delay(500.0f, 0.5f), reverb(0.5f), de_esser(4.0f)})
    EXPECT_EQ(make(spec, registry, "z").latency_frames, 0u);
}

TEST(InstantiateEffect, ANoiseSuppressorRunsOffloadedOrInlineAndARebuildKeepsItsCells) {
  EffectRegistry registry;
  Spec::NoiseSuppressor data;
  data.attenuation_limit_db = 30.0f;
  data.post_filter_beta = -1.0f;
  auto first = make(Spec{data}, registry);
  ASSERT_TRUE(first.control.has_value());
  const auto* control = first.control->get_if<NoiseSuppressorControl>();
  ASSERT_NE(control, nullptr);
  // The record's -1 is raised to 0 on its way into the cell.
  EXPECT_EQ(control->cells().post_filter_beta.load(), 0.0f);
  using noise_suppressor::NoiseSuppressorEffect;
  const auto* offloaded = std::get_if<NoiseSuppressorEffect>(&first.effect.variant());
  ASSERT_NE(offloaded, nullptr);
  EXPECT_EQ(offloaded->form(), NoiseSuppressorEffect::Form::Offloaded);
  // The pre-filled 480 frames, the engine's 1440 and the offload's block.
  EXPECT_EQ(first.latency_frames, 480u + 1440u + 1024u);

  control->cells().attenuation_limit_db.store(12.0f);
  // Passing false for offload selects the inline form, which saves the offload's 1024 frames of
  // delay: 1920 instead of 2944. The cell changed above must survive although the form differs.
  auto rebuilt = instantiate_effect(Spec{data}, "n", 48000, false, true, 2, registry);
  EXPECT_FALSE(rebuilt.control.has_value());
  EXPECT_EQ(registry.find_control<NoiseSuppressorControl>("n")->cells().attenuation_limit_db.load(), 12.0f);
  const auto* inline_effect = std::get_if<NoiseSuppressorEffect>(&rebuilt.effect.variant());
  ASSERT_NE(inline_effect, nullptr);
  EXPECT_EQ(inline_effect->form(), NoiseSuppressorEffect::Form::Inline);
  EXPECT_EQ(rebuilt.latency_frames, 480u + 1440u);
  // The first 480 frames are the pre-filled silence.
  std::vector<float> block(STEREO_BLOCK_SAMPLES, 0.5f);
  rebuilt.effect.process_with_sidechain(block, std::nullopt);
  EXPECT_EQ(block[2 * 479], 0.0f);
}

// An offload worker's processor that stays inside process until released, as a hung plugin does.
class Hung : public offload::BlockProcessor {
 public:
  // Waiting on the condition variable gives up the mutex, so wait_entered and release can take it
  // while the worker is blocked here. The flags are tested as predicates, so a notification sent
  // before the other side waits is not lost. Once released, the input is passed through unchanged.
  void process(std::span<const float> in, std::vector<float>& out) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    out.insert(out.end(), in.begin(), in.end());
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  // Notifies with the mutex still held, so the worker cannot leave process before notify_all has
  // returned.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// Each instance of a plugin left hung in its process call keeps its thread for good: with two of
// them, no third is started, and the node stands in silent with the reason logged.
TEST(InstantiateEffect, APluginWithTwoHungInstancesGetsNoThird) {
  logs::Capture logs;
  // Stuck workers are counted by this name, so it must equal the one the plugin node derives from
  // its record: the path and the plugin id, as given in the Plugin data below.
  const std::string name = "plugin:/nowhere/hangs.clap:gain";
  std::vector<Hung*> gates;
  for (int i = 0; i < 2; ++i) {
    auto hung = std::make_unique<Hung>();
    gates.push_back(hung.get());
    auto worker = offload::Offload::spawn(name, std::move(hung), 2);
    ASSERT_TRUE(worker.has_value());
    std::vector<float> block(offload::BLOCK_FRAMES * 2, 0.5f);
    worker->process(block);
    // The worker must be inside process before its handle is dropped at the end of the pass; one
    // that had not yet entered might not count as stuck. The raw pointers in gates stay usable
    // because the blocked workers still hold the processors.
    gates.back()->wait_entered();
  }  // each drop leaves its worker hung
  ASSERT_EQ(offload::stuck_workers(name), 2u);

  EffectRegistry registry;
  Spec::Plugin data{"n", "gain", "/nowhere/hangs.clap", plugins::PluginFormat::Clap, std::nullopt, false};
  auto refused = make(Spec{data}, registry);
  EXPECT_TRUE(registry.failed_plugins.contains(std::string_view("n")));
  const auto lines = logs.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const logs::LogLine& line) {
    return line.message.starts_with("plugin failed to load node_id=\"n\"") &&
           line.message.find(
               "2 earlier instances of this plugin are stuck in their process call; no new one is "
               "started") != std::string::npos;
  }));
  EXPECT_EQ(gain_of(refused.effect), 0.0f);

  for (Hung* gate : gates) gate->release();
  // Released workers finish on their own threads, so the count falls some time after release; the
  // loop polls for it, and the 20 second limit turns a worker that stays stuck into a failure
  // instead of an endless wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (offload::stuck_workers(name) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(offload::stuck_workers(name), 0u);
}

// Records with default values are enough here, since support depends on the kind and not on the
// values.
TEST(InstantiateEffect, OnlyKindsWithAProcessorAreSupported) {
  EXPECT_TRUE(runtime_supports(gain_spec(0.0f)));
  EXPECT_TRUE(runtime_supports(Spec{Spec::Spectrum{}}));
  for (const Spec& spec : {Spec{Spec::Limiter{}}, Spec{Spec::Compressor{}}, Spec{Spec::NoiseGate{}}, Spec{Spec::Delay{}},
                           Spec{Spec::Reverb{}}, Spec{Spec::Declick{}}, Spec{Spec::DeEsser{}}})
    EXPECT_TRUE(runtime_supports(spec));
  EXPECT_TRUE(runtime_supports(Spec{Spec::NoiseSuppressor{}}));
  EXPECT_TRUE(runtime_supports(Spec{Spec::Plugin{}}));
}

}  // namespace
}  // namespace tavrin::audio::effects
