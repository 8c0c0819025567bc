/*
 * Checks rules that hold across the processors behind process_with_sidechain: how far a short
 * block is processed, who listens to the sidechain, and how a tail dies away. Each test walks the
 * table from kinds and makes new instances for each comparison, since the effects carry state from
 * block to block.
 */
#include "audio/effects/runtime_effect.h"

#include "audio/effects/effect.h"
#include "audio/effects/gr_handle.h"
#include "tests/support/effect_test_signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace tavrin::audio::effects {
namespace {

// Holds a factory and not an effect, so a test can make several instances that start from the same
// state.
struct Kind {
  const char* name;
  std::function<RuntimeEffect()> make;
};

// Settings under which the processors act on busy_block. The lambdas keep copies, and nothing is
// stored into the controls once the table is built, so all instances from one entry run with equal
// settings.
std::vector<Kind> kinds() {
  graph::LimiterData limiter;
  // About 0.25 in linear terms, well under the 0.95 spikes.
  limiter.ceiling_db = -12.0f;
  limiter.lookahead_ms = 1.0f;
  limiter.release_ms = 20.0f;
  CompressorControl compressor;
  compressor.store_number("thresholdDb", -30.0f);
  compressor.store_number("ratio", 6.0f);
  NoiseGateControl gate;
  // About 0.32 in linear terms, between the quiet start of busy_block (at most 0.019) and its loud
  // rest, so the gate has to change state within the block.
  gate.store_number("thresholdDb", -10.0f);
  gate.store_number("rangeDb", -30.0f);
  DelayControl delay;
  delay.store_number("timeMs", 3.0f);
  delay.store_number("feedback", 0.5f);
  delay.store_number("mix", 0.5f);
  ReverbControl reverb;
  reverb.store_number("roomSize", 0.8f);
  reverb.store_number("mix", 0.4f);
  graph::DeclickData declick;
  declick.sensitivity = 1.0f;
  DeEsserControl de_esser;
  de_esser.store_number("frequency", 3000.0f);
  de_esser.store_number("thresholdDb", -40.0f);
  de_esser.store_number("ratio", 6.0f);
  EqControl eq;
  for (std::size_t b = 0; b < EQ_BANDS; ++b) eq.cells().gains_db[b].store(static_cast<float>(b) - 5.0f);
  return {
      {"limiter", [=] { return RuntimeEffect(limiter::LimiterEffect::create(limiter, 48000).effect); }},
      {"compressor", [=] { return RuntimeEffect(compressor::CompressorEffect(compressor, 48000, new_gr_cell())); }},
      {"noise_gate", [=] { return RuntimeEffect(noise_gate::NoiseGateEffect(gate, 48000, new_gr_cell())); }},
      {"delay", [=] { return RuntimeEffect(delay::DelayEffect::from_state(delay, 48000)); }},
      {"reverb", [=] { return RuntimeEffect(reverb::ReverbEffect::from_state(reverb, 48000)); }},
      {"declick", [=] { return RuntimeEffect(declick::DeclickEffect::create(declick, 48000).first); }},
      {"de_esser", [=] { return RuntimeEffect(de_esser::DeEsserEffect::from_state(de_esser, 48000)); }},
      {"eq", [=] { return RuntimeEffect(eq::EqEffect::from_state(eq, 48000)); }},
  };
}

// A block with spikes and bursts, so that every processor has work to do.
std::vector<float> busy_block() {
  auto block = test::sine(1234.0, 0.6, BLOCK_FRAMES, 2);
  for (std::size_t f = 0; f < BLOCK_FRAMES; f += 97) block[2 * f] = 0.95f;
  // Samples up to index 1000 are scaled to 0.02 and the rest keep their level. The jump falls
  // inside frame 500, whose left sample is still quiet and whose right one is already loud.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] *= i > 1000 ? 1.0f : 0.02f;
  return block;
}

TEST(RuntimeEffect, ShortBlocksAreProcessedExactlyAsFarAsTheyGo) {
  const auto input = busy_block();
  for (const Kind& kind : kinds()) {
    RuntimeEffect whole = kind.make();
    std::vector<float> full = input;
    // The reference: output depends only on input up to the same frame, so a shorter block must
    // give exactly the beginning of this one.
    whole.process_with_sidechain(full, std::span<const float>(input));
    for (const std::size_t samples : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{75}, std::size_t{1500},
                                      STEREO_BLOCK_SAMPLES - 1}) {
      RuntimeEffect effect = kind.make();
      // Exactly the short block on the heap: any access past it is an overflow the address
      // sanitizer reports.
      std::vector<float> block(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(samples));
      effect.process_with_sidechain(block, std::span<const float>(input));
      // Clears the lowest bit to get whole stereo frames: 75 samples give 74, and 1 gives 0.
      const std::size_t processed = samples & ~std::size_t{1};
      for (std::size_t i = 0; i < processed; ++i) ASSERT_EQ(block[i], full[i]) << kind.name << " " << samples << " @" << i;
      // True for odd lengths only, so block is not empty when back is called.
      if (processed < samples) {
        EXPECT_EQ(block.back(), input[samples - 1]) << kind.name << ": the lone last sample";
      }
    }
  }
}

TEST(RuntimeEffect, OnlyTheDynamicsKindsReadTheSidechain) {
  const auto input = busy_block();
  const std::vector<float> loud(STEREO_BLOCK_SAMPLES, 0.9f);
  for (const Kind& kind : kinds()) {
    RuntimeEffect plain = kind.make();
    RuntimeEffect keyed = kind.make();
    std::vector<float> a = input;
    std::vector<float> b = input;
    plain.process_with_sidechain(a, std::nullopt);
    keyed.process_with_sidechain(b, std::span<const float>(loud));
    // Goes by the names in the table, so an entry renamed there has to be renamed here too.
    const bool dynamics = std::string_view(kind.name) == "compressor" || std::string_view(kind.name) == "noise_gate";
    // Checks both directions. The key of 0.9 lies above both thresholds even where the input is
    // quiet, so the two dynamics kinds must give another result and the others the very same
    // samples.
    EXPECT_EQ(a != b, dynamics) << kind.name;
  }
}

TEST(RuntimeEffect, DecayingTailsEndInZerosNotSubnormals) {
  // A tone, then many seconds of silence: the filters' and the reverb's state decays past the
  // smallest normal number, where it would crawl, and is flushed instead.
  for (const Kind& kind : kinds()) {
    RuntimeEffect effect = kind.make();
    std::vector<float> block = test::sine(440.0, 0.8, BLOCK_FRAMES, 2);
    effect.process_with_sidechain(block, std::nullopt);
    std::size_t subnormal = 0;
    // 47 blocks are about one second, so this is some 20 seconds of silence.
    for (int b = 0; b < 47 * 20; ++b) {
      // Cleared on each round because the block holds the last output, which would otherwise be
      // fed back in as input.
      std::fill(block.begin(), block.end(), 0.0f);
      effect.process_with_sidechain(block, std::nullopt);
      for (const float s : block) subnormal += std::fpclassify(s) == FP_SUBNORMAL ? 1u : 0u;
    }
    EXPECT_EQ(subnormal, 0u) << kind.name;
  }
  // The caller's floating-point mode is left as it was.
  volatile float smallest = std::numeric_limits<float>::min();
  // Volatile keeps the product from being worked out at build time, so it is computed in the mode
  // that is active now.
  volatile float half = 0.5f;
  // Half the smallest normal float is subnormal; it would come out as 0 if flushing were still on.
  EXPECT_GT(smallest * half, 0.0f);
}

}  // namespace
}  // namespace tavrin::audio::effects
