// The model side of the noise suppressor allocates nothing and takes no lock once built, at the
// model's rate and through the resamplers, with the controls changing under it.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/effects/noise_suppressor/engine_factory.h"
#include "audio/effects/noise_suppressor/noise_suppressor.h"
#include "tests/support/counting_scope.h"

namespace tavrin::audio::effects::noise_suppressor {
namespace {

TEST(NoiseSuppressorRealTime, BlocksAllocateNothingAndTakeNoLock) {
  // 48000 runs without resamplers, while 44100 and 96000 take the path through both, from below
  // and from above the model's rate.
  for (const std::uint32_t rate : {48000u, 44100u, 96000u}) {
    graph::NoiseSuppressorData data;
    data.attenuation_limit_db = 40.0f;
    data.post_filter_beta = 0.02f;
    const auto controls = NoiseSuppressorEffect::controls_from(data);
    // An empty archive selects the estimator, and offload is off so that the model's work happens
    // inside the process call being counted.
    auto effect = NoiseSuppressorEffect::from_state(controls, rate, false,
                                                    [](const EngineParams& p) { return create_engine_from({}, p); });
    ASSERT_EQ(effect.form(), NoiseSuppressorEffect::Form::Inline) << rate;
    std::vector<float> block(2048);
    std::uint64_t allocations = 0, locks = 0;
    for (std::size_t b = 0; b < 300; ++b) {
      for (std::size_t f = 0; f < 1024; ++f) {
        const float t = static_cast<float>(b * 1024 + f);
        block[2 * f] = 0.3f * std::sin(t * 0.05f) + 0.01f * std::sin(t * 1.7f);
        block[2 * f + 1] = block[2 * f];
      }
      // Changes the DF threshold at blocks 25, 75, 125 and so on, to 25, 15, 5 and round again.
      // The limit changes at 35, 105, 175 and 245, so block 175 applies both.
      if (b % 50 == 25) controls.cells().max_df_thresh_db.store(static_cast<float>(b % 30));
      if (b % 70 == 35) controls.cells().attenuation_limit_db.store(static_cast<float>(b % 60));
      // Opened after the block is filled and the cells are written, so that it covers just the
      // process call.
      testing::CountingScope counted;
      effect.process(block, 1024);
      // The first four blocks run uncounted as a warm-up.
      if (b >= 4) {
        allocations += counted.allocations();
        locks += counted.locks();
      }
    }
    EXPECT_EQ(allocations, 0u) << rate;
    EXPECT_EQ(locks, 0u) << rate;
  }
}

}  // namespace
}  // namespace tavrin::audio::effects::noise_suppressor
