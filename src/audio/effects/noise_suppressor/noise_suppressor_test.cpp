/*
 * Checks the wrapper around the engine: queueing, mono mix, prefill, control updates, fallbacks
 * and latency. Most tests use EchoEngine, which returns its input with no delay, so whatever
 * differs between input and output comes from the wrapper. It records its calls in a Seen owned by
 * the test, which must outlive the effect. The latency and noise tests use the built-in estimator
 * instead, through the resamplers as well. Tests that need the controls or exact block boundaries
 * drive ModelWorker directly.
 */
#include "audio/effects/noise_suppressor/noise_suppressor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/effects/noise_suppressor/engine_factory.h"
#include "logs/capture.h"

namespace tavrin::audio::effects::noise_suppressor {
namespace {

// What a fake engine saw, kept outside it so that the test can read it after the effect took the
// engine.
struct Seen {
  EngineParams created{};
  std::size_t hops = 0;
  // The counters show whether a setter was called at all, which the last values further down
  // cannot tell when a value is sent again unchanged.
  std::size_t atten_sets = 0;
  std::size_t beta_sets = 0;
  std::size_t threshold_sets = 0;
  float atten = 0, beta = 0, min = 0, max_erb = 0, max_df = 0;
};

// Hands each hop back unchanged, and records what it is told.
class EchoEngine final : public SpeechEnhancer {
 public:
  explicit EchoEngine(Seen& seen) : seen_(seen) {}
  bool process_hop(std::span<const float, HOP> in, std::span<float, HOP> out) noexcept override {
    ++seen_.hops;
    std::ranges::copy(in, out.begin());
    return true;
  }
  // No delay of its own, so the expected positions in the echo tests come from the prefill, the
  // offload block and the resamplers.
  std::size_t delay_samples() const noexcept override { return 0; }
  void set_atten_lim(float db) noexcept override {
    ++seen_.atten_sets;
    seen_.atten = db;
  }
  void set_post_filter_beta(float beta) noexcept override {
    ++seen_.beta_sets;
    seen_.beta = beta;
  }
  void set_thresholds(float min_db, float max_erb_db, float max_df_db) noexcept override {
    ++seen_.threshold_sets;
    seen_.min = min_db;
    seen_.max_erb = max_erb_db;
    seen_.max_df = max_df_db;
  }

 private:
  Seen& seen_;
};

// The factory and the engine it makes both keep a reference to seen. The parameters are stored
// because the initial values arrive through them and not through the setters.
EngineFactory echo_factory(Seen& seen) {
  return [&seen](const EngineParams& params) -> std::expected<EngineBox, std::string> {
    seen.created = params;
    return std::make_unique<EchoEngine>(seen);
  };
}

// The estimator, whatever the build embeds.
std::expected<EngineBox, std::string> estimator(const EngineParams& params) { return create_engine_from({}, params); }

// The values differ from one another, so two settings swapped on the way to the engine would show.
graph::NoiseSuppressorData record(float beta = 0.0f) {
  return {.attenuation_limit_db = 40.0f,
          .post_filter_beta = beta,
          .min_thresh_db = -10.0f,
          .max_erb_thresh_db = 30.0f,
          .max_df_thresh_db = 20.0f,
          .bypassed = false};
}

// Stereo frames whose channels differ, so that the mono mix shows.
std::vector<float> stereo_ramp(std::size_t frames, std::size_t offset = 0) {
  std::vector<float> x(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    // offset continues the same signal from a later frame.
    const double t = static_cast<double>(f + offset);
    x[2 * f] = static_cast<float>(0.5 * std::sin(t * 0.01));
    x[2 * f + 1] = static_cast<float>(0.25 * std::cos(t * 0.003));
  }
  return x;
}

TEST(NoiseSuppressor, AtTheModelRateTheFirst480FramesAreSilentThenBothChannelsCarryTheMonoMix) {
  Seen seen;
  auto effect = NoiseSuppressorEffect::from_state(NoiseSuppressorEffect::controls_from(record()), 48000, false,
                                                  echo_factory(seen));
  ASSERT_EQ(effect.form(), NoiseSuppressorEffect::Form::Inline);
  const std::vector<float> in = stereo_ramp(1024 * 3);
  // process works in place, so out starts as a copy and in is kept for the comparison.
  std::vector<float> out = in;
  for (std::size_t b = 0; b < 3; ++b) effect.process(std::span(out).subspan(b * 2048, 2048), 1024);
  for (std::size_t f = 0; f < 480; ++f) ASSERT_EQ(out[2 * f], 0.0f) << f;
  // Frame 480 carries the mix of input frame 0, and so on. Exact equality holds because the echo
  // changes nothing and the expected value is computed just as run_model does it.
  for (std::size_t f = 480; f < 1024 * 3; ++f) {
    const float mono = (in[2 * (f - 480)] + in[2 * (f - 480) + 1]) * 0.5f;
    ASSERT_EQ(out[2 * f], mono) << f;
    ASSERT_EQ(out[2 * f + 1], mono) << f;
  }
}

TEST(NoiseSuppressor, TheRecordsValuesReachTheEngineAndNegativeBetaTurnsThePostFilterOff) {
  // Negative, zero and positive beta: -1 reaches the cell and the engine as 0, and the filter is
  // on for 0.3 alone.
  for (const float beta : {-1.0f, 0.0f, 0.3f}) {
    Seen seen;
    const auto controls = NoiseSuppressorEffect::controls_from(record(beta));
    auto effect = NoiseSuppressorEffect::from_state(controls, 48000, false, echo_factory(seen));
    EXPECT_EQ(controls.cells().post_filter_beta.load(), std::max(beta, 0.0f));
    EXPECT_EQ(seen.created.post_filter_beta, std::max(beta, 0.0f));
    EXPECT_EQ(seen.created.post_filter, beta > 0.0f);
    EXPECT_EQ(seen.created.atten_lim_db, 40.0f);
    EXPECT_EQ(seen.created.min_thresh_db, -10.0f);
    EXPECT_EQ(seen.created.max_erb_thresh_db, 30.0f);
    EXPECT_EQ(seen.created.max_df_thresh_db, 20.0f);
  }
}

TEST(NoiseSuppressor, AControlChangeReachesTheEngineAtTheNextBlockAndOnlyThatSetting) {
  Seen seen;
  const auto controls = NoiseSuppressorEffect::controls_from(record());
  auto worker = ModelWorker::build(controls, 48000, echo_factory(seen));
  ASSERT_NE(worker, nullptr);
  std::vector<float> out;
  const std::vector<float> block = stereo_ramp(1024);
  worker->process(block, out);
  // The first block calls no setter, because build created the engine from the same cell values
  // and recorded them as applied.
  EXPECT_EQ(seen.atten_sets + seen.beta_sets + seen.threshold_sets, 0u);

  controls.cells().max_df_thresh_db.store(12.0f);
  // Together with the check below, shows that the model goes on running in the block that applies
  // a change.
  const std::size_t hops_before = seen.hops;
  worker->process(block, out);
  EXPECT_EQ(seen.threshold_sets, 1u);
  EXPECT_EQ(seen.max_df, 12.0f);
  // The unchanged thresholds travel in the same call and must keep their values.
  EXPECT_EQ(seen.min, -10.0f);
  EXPECT_EQ(seen.max_erb, 30.0f);
  EXPECT_EQ(seen.atten_sets, 0u);
  EXPECT_EQ(seen.beta_sets, 0u);
  EXPECT_GT(seen.hops, hops_before);

  worker->process(block, out);  // nothing new
  EXPECT_EQ(seen.threshold_sets, 1u);

  controls.cells().attenuation_limit_db.store(12.0f);
  controls.cells().post_filter_beta.store(0.1f);
  worker->process(block, out);
  EXPECT_EQ(seen.atten_sets, 1u);
  EXPECT_EQ(seen.atten, 12.0f);
  EXPECT_EQ(seen.beta_sets, 1u);
  EXPECT_EQ(seen.beta, 0.1f);
  // Changing the limit and beta leaves the threshold count where it was.
  EXPECT_EQ(seen.threshold_sets, 1u);

  // A NaN is applied on every block.
  controls.cells().min_thresh_db.store(std::nanf(""));
  worker->process(block, out);
  worker->process(block, out);
  // One call from the earlier change and one for each of the two NaN blocks.
  EXPECT_EQ(seen.threshold_sets, 3u);
}

TEST(NoiseSuppressor, At44100NothingReachesTheModelBefore512FramesAndTheFirst992FramesAreSilent) {
  Seen seen;
  auto worker = ModelWorker::build(NoiseSuppressorEffect::controls_from(record()), 44100, echo_factory(seen));
  ASSERT_NE(worker, nullptr);
  std::vector<float> out;
  const std::vector<float> in = stereo_ramp(4096);
  // 511 frames are one short of an input chunk, so nothing is converted yet.
  worker->process(std::span(in).first(511 * 2), out);
  EXPECT_EQ(seen.hops, 0u);
  worker->process(std::span(in).subspan(511 * 2, 2), out);
  // That is enough for one hop of 480, with 77 samples left waiting.
  EXPECT_EQ(seen.hops, 1u);  // 512 frames at 44.1 kHz are 557 at 48 kHz
  worker->process(std::span(in).subspan(512 * 2), out);
  // The three calls append to the same vector, one output frame for each input frame.
  ASSERT_EQ(out.size(), in.size());
  // The 992 frames are the prefill: a hop of 480 plus an input chunk of 512.
  for (std::size_t i = 0; i < 992 * 2; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  double energy = 0;
  for (std::size_t i = 992 * 2; i < out.size(); i += 2) {
    ASSERT_EQ(out[i], out[i + 1]);
    energy += static_cast<double>(out[i]) * static_cast<double>(out[i]);
  }
  // Shows that real audio follows the silence; equal channels alone would also hold for zeros.
  EXPECT_GT(energy, 1.0);
}

TEST(NoiseSuppressor, AnOddSampleCountYieldsOneSampleFewer) {
  Seen seen;
  auto worker = ModelWorker::build(NoiseSuppressorEffect::controls_from(record()), 48000, echo_factory(seen));
  std::vector<float> out;
  const std::vector<float> in(2049, 0.1f);
  worker->process(in, out);
  // 2049 samples are 1024 whole frames, and the last sample is dropped.
  EXPECT_EQ(out.size(), 2048u);
}

TEST(NoiseSuppressor, AnEngineThatCannotBeMadeLeavesTheAudioUnchangedAndIsLogged) {
  logs::Capture logs;
  const EngineFactory failing = [](const EngineParams&) -> std::expected<EngineBox, std::string> {
    return std::unexpected(std::string("dfn3 engine: boom"));
  };
  // Offload is requested here, yet the form is still pass-through, because the engine is built
  // before a worker is spawned.
  auto effect = NoiseSuppressorEffect::from_state(NoiseSuppressorEffect::controls_from(record()), 48000, true, failing);
  EXPECT_EQ(effect.form(), NoiseSuppressorEffect::Form::PassThrough);
  EXPECT_TRUE(logs.has("NoiseSuppressor model init failed: dfn3 engine: boom"));
  const std::vector<float> in = stereo_ramp(1024);
  std::vector<float> block = in;
  effect.process(block, 1024);
  EXPECT_EQ(block, in);
}

TEST(NoiseSuppressor, AResamplerThatCannotBeMadeLeavesTheAudioUnchangedAndIsLogged) {
  logs::Capture logs;
  Seen seen;
  auto effect =
      NoiseSuppressorEffect::from_state(NoiseSuppressorEffect::controls_from(record()), 0, false, echo_factory(seen));
  EXPECT_EQ(effect.form(), NoiseSuppressorEffect::Form::PassThrough);
  bool logged = false;
  for (const auto& line : logs.lines()) {
    // Only the start is compared, since the rest of the text comes from the resampler.
    logged = logged || line.message.starts_with("NoiseSuppressor resampler init failed: resampler init: ");
  }
  EXPECT_TRUE(logged);
}

TEST(NoiseSuppressor, AShortBlockIsProcessedOnlyAsFarAsItGoes) {
  Seen seen;
  auto effect = NoiseSuppressorEffect::from_state(NoiseSuppressorEffect::controls_from(record()), 48000, false,
                                                  echo_factory(seen));
  // 101 samples hold 50 whole frames, so 100 samples are replaced and the last keeps its 0.5.
  std::vector<float> block(101, 0.5f);
  effect.process(block, 1024);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(block[i], 0.0f);  // the pre-filled silence
  EXPECT_EQ(block[100], 0.5f);
}

TEST(NoiseSuppressor, OffloadedTheOutputArrivesAfterTheBlockOfLatencyAndThePrefill) {
  Seen seen;
  auto effect = NoiseSuppressorEffect::from_state(NoiseSuppressorEffect::controls_from(record()), 48000, true,
                                                  echo_factory(seen));
  ASSERT_EQ(effect.form(), NoiseSuppressorEffect::Form::Offloaded);
  // Blocks of a constant: once the worker has delivered, every frame carries its mono mix.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool seen_audio = false;
  std::size_t blocks = 0;
  // The worker runs on its own thread, so the number of blocks before audio arrives is not fixed.
  // The loop goes on until it does or the deadline passes.
  while (!seen_audio && std::chrono::steady_clock::now() < deadline) {
    std::vector<float> block(2048);
    for (std::size_t f = 0; f < 1024; ++f) {
      block[2 * f] = 0.6f;
      block[2 * f + 1] = 0.2f;
    }
    effect.process(block, 1024);
    ++blocks;
    // The last sample is the one to watch: 1024 + 480 frames of delay put the first audio at frame
    // 480 of the second block at the earliest, with silence before it.
    if (block[2047] != 0.0f) {
      seen_audio = true;
      // The mono mix is (0.6 + 0.2) / 2 = 0.4, compared with float tolerance because of rounding.
      EXPECT_FLOAT_EQ(block[2046], 0.4f);
      EXPECT_FLOAT_EQ(block[2047], 0.4f);
    }
    if (blocks < 2) {
      EXPECT_EQ(block[2047], 0.0f);  // the offload's block of latency
    }
    if (!seen_audio) std::this_thread::yield();
  }
  EXPECT_TRUE(seen_audio);
}

// The delay the effect reports is where a click comes out.
TEST(NoiseSuppressor, TheReportedLatencyIsWhereAClickComesOut) {
  for (const std::uint32_t rate : {48000u, 44100u, 96000u}) {
    graph::NoiseSuppressorData data;
    data.attenuation_limit_db = 0.0f;  // leaves the input as it is
    auto effect = NoiseSuppressorEffect::from_state(NoiseSuppressorEffect::controls_from(data), rate, false, estimator);
    std::vector<float> in(2048 * 8, 0.0f);
    // Frame 3000 lies in the third of eight blocks, leaving over 5000 frames for the delayed click
    // to come out.
    in[2 * 3000] = in[2 * 3000 + 1] = 1.0f;
    std::vector<float> out = in;
    for (std::size_t b = 0; b < 8; ++b) effect.process(std::span(out).subspan(b * 2048, 2048), 1024);
    std::size_t peak = 0;
    for (std::size_t f = 0; f < out.size() / 2; ++f) {
      // Searches the left channel for the largest magnitude; a resampled click is spread over
      // several frames, so its peak marks the position.
      if (std::abs(out[2 * f]) > std::abs(out[2 * peak])) peak = f;
    }
    // One frame of tolerance, since away from 48 kHz the reported latency is rounded to whole
    // frames.
    EXPECT_NEAR(static_cast<double>(peak - 3000), static_cast<double>(effect.latency_frames()), 1.0) << rate;
  }
}

// The estimator end to end through the wrapper at 44.1 kHz: steady noise comes out far lower.
TEST(NoiseSuppressor, TheBuiltInEngineQuietsNoiseThroughTheWholePath) {
  auto effect =
      NoiseSuppressorEffect::from_state(NoiseSuppressorEffect::controls_from(record()), 44100, false, estimator);
  ASSERT_EQ(effect.form(), NoiseSuppressorEffect::Form::Inline);
  std::uint32_t state = 12345;
  const auto noise = [&] {
    // A linear congruential generator that wraps at 32 bits. Its fixed start makes the noise the
    // same in every run.
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits divided by 2^24 give 0 up to just under 1, so the noise stays within
    // ±0.05.
    return (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.1f;
  };
  double in_energy = 0, out_energy = 0;
  for (std::size_t b = 0; b < 200; ++b) {
    std::vector<float> block(2048);
    for (auto& v : block) v = noise();
    // The first 150 blocks let the estimator settle, and the last 50 are measured.
    const bool measured = b >= 150;
    if (measured) {
      // Taken before process, which overwrites the block.
      for (float v : block) in_energy += static_cast<double>(v) * static_cast<double>(v);
    }
    effect.process(block, 1024);
    if (measured) {
      for (float v : block) out_energy += static_cast<double>(v) * static_cast<double>(v);
    }
  }
  // -20 dB means less than a hundredth of the input energy. The delay between the two sums matters
  // little because the noise is steady.
  EXPECT_LT(10 * std::log10(out_energy / in_energy), -20.0);
}

}  // namespace
}  // namespace tavrin::audio::effects::noise_suppressor
