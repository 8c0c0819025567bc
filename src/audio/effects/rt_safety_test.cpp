// Proves that the real-time side of every effect and meter allocates nothing, frees nothing and
// takes no mutex per block: this binary counts, per thread, every call into the allocator and
// every pthread mutex lock while a block is processed.

#include "audio/effects/channel_balance.h"
#include "audio/effects/compressor.h"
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
#include "tests/support/effect_test_signal.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <vector>

#include "tests/support/counting_scope.h"

namespace tavrin::audio::effects {
namespace {

// Totals over all the blocks of one count call. A test compares them with zero, so a single event
// in a single block is enough to fail it.
struct Counted {
  std::size_t allocations = 0;
  std::size_t frees = 0;
  std::size_t locks = 0;
};

// Runs `blocks` calls of `step(i)` with the counters on; the setup between them is not counted.
Counted count(std::size_t blocks, const std::function<void(std::size_t)>& between, const std::function<void()>& step) {
  Counted total;
  for (std::size_t i = 0; i < blocks; ++i) {
    // Runs before the scope opens, so storing new cell values or refilling the block may allocate
    // or lock without being counted.
    between(i);
    // Declared outside the scope so that the counts, read while it is still open, can be added up
    // after it has closed.
    testing::AllocationCounts seen;
    {
      testing::CountingScope scope;
      step();
      seen = scope.counts();
    }
    total.allocations += seen.allocations();
    total.frees += seen.frees;
    // A try-lock counts as a lock too, even though it never waits.
    total.locks += seen.locks + seen.try_locks;
  }
  return total;
}

// The control for the tests below: if the counters were not hooked in, their zeros would prove
// nothing. One step does a known amount of work, and the counts must show it.
TEST(RealTimeSafety, TheCountersSeeAllocationsAndLocks) {
  Counted seen = count(
      1, [](std::size_t) {},
      [] {
        // Allocated and destroyed within the step, so both the allocation and the matching free
        // fall inside the counting scope.
        std::vector<float> v(16);
        static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
        (void)v;
      });
  EXPECT_GE(seen.allocations, 1u);
  EXPECT_GE(seen.frees, 1u);
  // Exactly one: the lock is counted and the unlock is not.
  EXPECT_EQ(seen.locks, 1u);
}

// One row of the table. make builds the effect outside the counted part, and channels sets the
// width of the interleaved test signal, so the meters can be run on far more than two channels.
struct Case {
  const char* name;
  std::function<RuntimeEffect()> make;
  std::size_t channels;
  // Changes the node's cells between blocks, so that ramps and new values are on the path.
  std::function<void(std::size_t)> vary;
  bool sidechain = false;  // a sidechain block is handed over too
};

// The two lambdas of a row share one control: make builds the effect from it and vary stores into
// it, so new values reach an effect that is already running. The shared pointers keep the controls
// alive after this function has returned.
std::vector<Case> cases() {
  auto gain = std::make_shared<GainControl>();
  auto mute = std::make_shared<MuteControl>();
  auto balance = std::make_shared<ChannelBalanceControl>();
  auto saturate = std::make_shared<SaturatorControl>();
  auto eq = std::make_shared<EqControl>();
  auto limit = std::make_shared<LimiterControl>();
  auto compress = std::make_shared<CompressorControl>();
  auto gate = std::make_shared<NoiseGateControl>();
  auto echo = std::make_shared<DelayControl>();
  auto room = std::make_shared<ReverbControl>();
  auto declick = std::make_shared<DeclickControl>();
  auto de_ess = std::make_shared<DeEsserControl>();
  // These ratios and the range are set once and hold for the whole run. Both compressor rows use
  // the same control, so the second one starts with the last threshold that the first one stored:
  // -(299 % 40) = -19 dB.
  compress->store_number("ratio", 4.0f);
  gate->store_number("rangeDb", -40.0f);
  de_ess->store_number("ratio", 6.0f);
  return {
      {"gain", [gain] { return RuntimeEffect(gain::GainEffect(*gain)); }, 2,
       [gain](std::size_t i) { gain->store_number("gainDb", i % 3 == 0 ? -6.0f : 0.0f); }},
      {"mute", [mute] { return RuntimeEffect(mute::MuteEffect(*mute)); }, 2,
       [mute](std::size_t i) { mute->cells().muted.store(i % 4 < 2); }},
      {"channel_balance", [balance] { return RuntimeEffect(channel_balance::ChannelBalanceEffect(*balance)); }, 2,
       [balance](std::size_t i) { balance->store_number("leftGainDb", -static_cast<float>(i % 20)); }},
      {"saturator", [saturate] { return RuntimeEffect(saturator::SaturatorEffect(*saturate)); }, 2,
       [saturate](std::size_t i) { saturate->store_number("driveDb", static_cast<float>(i % 12)); }},
      {"eq", [eq] { return RuntimeEffect(eq::EqEffect::from_state(*eq, 48000)); }, 2,
       [eq](std::size_t i) { eq->cells().gains_db[i % EQ_BANDS].store(static_cast<float>(i % 7) * -3.0f); }},
      {"level_meter_stereo", [] { return RuntimeEffect(level_meter::MeterHandle("m")); }, 2, [](std::size_t) {}},
      {"level_meter_wide", [] { return RuntimeEffect(level_meter::MeterHandle("m")); }, 70, [](std::size_t) {}},
      {"waveform", [] { return RuntimeEffect(waveform::WaveformHandle("w", 48000, waveform::WAVEFORM_FRAMES)); }, 2,
       [](std::size_t) {}},
      {"spectrum_wide", [] { return RuntimeEffect(waveform::WaveformHandle("s", 48000, waveform::SPECTRUM_FRAMES)); },
       66, [](std::size_t) {}},
      {"limiter", [limit] { return RuntimeEffect(limiter::LimiterEffect::from_state(*limit, 4800, 48000, new_gr_cell())); },
       2,
       [limit](std::size_t i) {
         // The ceiling steps from 0 down to -12 dB and jumps back, while the release switches
         // between very short and long on every block.
         limit->store_number("ceilingDb", -static_cast<float>(i % 13));
         limit->store_number("releaseMs", i % 2 == 0 ? 0.1f : 80.0f);
       }},
      {"compressor", [compress] { return RuntimeEffect(compressor::CompressorEffect(*compress, 48000, new_gr_cell())); },
       2, [compress](std::size_t i) { compress->store_number("thresholdDb", -static_cast<float>(i % 40)); }, true},
      {"compressor_own_detector",
       [compress] { return RuntimeEffect(compressor::CompressorEffect(*compress, 48000, new_gr_cell())); }, 2,
       [compress](std::size_t i) { compress->store_number("kneeDb", static_cast<float>(i % 12)); }},
      {"noise_gate", [gate] { return RuntimeEffect(noise_gate::NoiseGateEffect(*gate, 48000, new_gr_cell())); }, 2,
       [gate](std::size_t i) { gate->store_number("thresholdDb", i % 4 < 2 ? -10.0f : -50.0f); }, true},
      {"delay", [echo] { return RuntimeEffect(delay::DelayEffect::from_state(*echo, 48000)); }, 2,
       [echo](std::size_t i) {
         // The delay moves 37 ms per block and wraps: 1, 38, 75 and so on up to 2480 at block 67,
         // then 17. A delay line that grew to fit the current time would show up as an allocation.
         echo->store_number("timeMs", static_cast<float>(1 + (i * 37) % 2500));
         // Stored again on every round, but the first store is the one that matters: vary(0) runs
         // before block 0, so no block is processed without feedback and mix set.
         echo->store_number("feedback", 0.9f);
         echo->store_number("mix", 0.5f);
       }},
      {"reverb", [room] { return RuntimeEffect(reverb::ReverbEffect::from_state(*room, 48000)); }, 2,
       [room](std::size_t i) {
         // Goes from 0 to 0.9 in ten steps, so the comb feedback changes with every block.
         room->store_number("roomSize", static_cast<float>(i % 10) * 0.1f);
         room->store_number("mix", 0.3f);
       }},
      {"declick", [declick] { return RuntimeEffect(declick::DeclickEffect::build(*declick, 48000)); }, 2,
       [declick](std::size_t i) {
         // Cycles of five and six blocks have no common factor, so every pairing of sensitivity (0
         // to 1) and width (0 to 5 ms) comes up within 30 blocks, a width of zero included.
         declick->store_number("sensitivity", static_cast<float>(i % 5) * 0.25f);
         declick->store_number("maxWidthMs", static_cast<float>(i % 6));
       }},
      {"de_esser", [de_ess] { return RuntimeEffect(de_esser::DeEsserEffect::from_state(*de_ess, 48000)); }, 2,
       [de_ess](std::size_t i) {
         // 2000 to 14000 Hz in seven steps, all below half the sample rate. Any work for a new
         // frequency therefore has to happen within the counted block.
         de_ess->store_number("frequency", 2000.0f + static_cast<float>(i % 7) * 2000.0f);
         de_ess->store_number("thresholdDb", -static_cast<float>(i % 60));
       }},
  };
}

TEST(RealTimeSafety, NoEffectAllocatesFreesOrLocksPerBlock) {
  for (auto& c : cases()) {
    // Built before counting starts: buffers may be allocated here, but not once blocks are
    // running.
    RuntimeEffect effect = c.make();
    auto signal = test::sine(997.0, 0.7, BLOCK_FRAMES, c.channels);
    // Clicks for the declick to repair and peaks for the limiter to catch.
    for (std::size_t f = 3; f < BLOCK_FRAMES; f += 331) signal[f * c.channels] = 1.5f;
    // The key is stereo whatever the channel count of the row, and it must outlive the count call,
    // since sidechain is only a view of it.
    const auto key = test::sine(50.0, 0.9, BLOCK_FRAMES, 2);
    std::optional<std::span<const float>> sidechain;
    if (c.sidechain) sidechain = std::span<const float>(key);
    std::vector<float> block = signal;
    const Counted seen = count(
        300,
        [&](std::size_t i) {
          c.vary(i);
          // The effects work in place, so without this copy each block would be the output of the
          // one before, and the added peaks would soon be processed away.
          block = signal;
        },
        [&] { effect.process_with_sidechain(block, sidechain); });
    EXPECT_EQ(seen.allocations, 0u) << c.name;
    EXPECT_EQ(seen.frees, 0u) << c.name;
    EXPECT_EQ(seen.locks, 0u) << c.name;
  }
}

// The loudness history is kept in fixed histograms: eleven minutes of blocks, past what a
// growing history would have reserved, with an integrated and range update every second.
TEST(RealTimeSafety, TheLoudnessMeterNeverAllocates) {
  for (const std::size_t channels : {1u, 2u, 4u}) {
    RuntimeEffect effect(lufs_meter::LufsMeterEffect(lufs_meter::LufsHandle("l"), 48000));
    auto signal = test::sine(997.0, 0.3, BLOCK_FRAMES, channels);
    std::vector<float> block = signal;
    // A block lasts 1024 / 48000 s, so 47 of them make about one second and 660 times that about
    // eleven minutes.
    constexpr std::size_t blocks = 47 * 660;
    const Counted seen = count(
        blocks, [&](std::size_t) { block = signal; }, [&] { effect.process_with_sidechain(block, std::nullopt); });
    EXPECT_EQ(seen.locks, 0u) << channels;
    EXPECT_EQ(seen.allocations, 0u) << channels;
    EXPECT_EQ(seen.frees, 0u) << channels;
  }
}

}  // namespace
}  // namespace tavrin::audio::effects
