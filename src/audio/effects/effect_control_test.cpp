/*
 * Checks that a value stored by key arrives in the right cell in converted form, and that a
 * control refuses keys, flags and bands that belong to another kind. A table of cases covers the
 * conversions, mostly at or beyond their limits. The tests write through an EffectControl and read
 * through the typed control it was built from, so they also depend on the two sharing cells.
 */
#include "audio/effects/effect_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tavrin::audio::effects {
namespace {

// Starts from fresh cells on each call, so cases cannot affect one another. It returns what the
// cell holds after the store, and a key the kind does not know fails the test here, before the
// value is compared.
template <typename Cells>
float stored(float value, std::string_view key, streams::AtomicF32 Cells::*cell) {
  const Control<Cells> control;
  const EffectControl effect_control(control);
  EXPECT_TRUE(effect_control.store_number(key, value)) << key;
  return (control.cells().*cell).load();
}

// The store is a plain function pointer, which lets cases for different cell types share one
// table; the lambdas convert to it because they capture nothing.
struct StoreCase {
  const char* name;
  float (*store)();
  float expected;
};

class ControlConversions : public testing::TestWithParam<StoreCase> {};

TEST_P(ControlConversions, StoreTheConvertedValue) {
  const auto& c = GetParam();
  // The tolerance is one millionth of the expected value plus a tiny constant. When 0 is expected
  // only that constant remains, so a gain that should be silent cannot pass with a small remainder
  // such as 0.001.
  EXPECT_NEAR(c.store(), c.expected, std::fabs(c.expected) * 1e-6f + 1e-12f);
}

// The cases come in contrasting pairs. A gain of -60 dB gives 0, while -59.99 dB still gives about
// 0.001. A level of -80 dB gives the floor of 0.000001, not the 0.0001 of the bare formula, while
// -50 dB converts normally to about 0.00316. Clamped keys are pushed past a limit, even with
// infinity for the knee, and unchanged keys keep their negative decibels. The last argument turns
// each name into a test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlConversions,
    testing::Values(
        StoreCase{"gain_minus60_silences", [] { return stored(-60.0f, "gainDb", &GainCells::gain); }, 0.0f},
        StoreCase{"gain_minus59_99", [] { return stored(-59.99f, "gainDb", &GainCells::gain); }, 0.0010011519f},
        StoreCase{"gain_plus6", [] { return stored(6.0f, "gainDb", &GainCells::gain); }, 1.9952623f},
        StoreCase{"balance_right", [] { return stored(-6.0f, "rightGainDb", &ChannelBalanceCells::right); },
                  0.5011872f},
        StoreCase{"saturator_threshold_floor", [] { return stored(-80.0f, "thresholdDb", &SaturatorCells::threshold); },
                  0.000001f},
        StoreCase{"saturator_threshold_minus50",
                  [] { return stored(-50.0f, "thresholdDb", &SaturatorCells::threshold); }, 0.00316228f},
        StoreCase{"saturator_drive_silences", [] { return stored(-61.0f, "driveDb", &SaturatorCells::drive); }, 0.0f},
        StoreCase{"limiter_ceiling_floor", [] { return stored(-60.0f, "ceilingDb", &LimiterCells::ceiling); },
                  0.000001f},
        StoreCase{"limiter_release_min", [] { return stored(0.0f, "releaseMs", &LimiterCells::release_ms); }, 0.1f},
        StoreCase{"compressor_threshold_unchanged",
                  [] { return stored(-70.0f, "thresholdDb", &CompressorCells::threshold_db); }, -70.0f},
        StoreCase{"compressor_ratio_min", [] { return stored(0.5f, "ratio", &CompressorCells::ratio); }, 1.0f},
        StoreCase{"compressor_attack_min", [] { return stored(0.0f, "attackMs", &CompressorCells::attack_ms); }, 0.01f},
        StoreCase{"compressor_knee_min", [] { return stored(-3.0f, "kneeDb", &CompressorCells::knee_db); }, 0.0f},
        StoreCase{"compressor_knee_max",
                  [] { return stored(std::numeric_limits<float>::infinity(), "kneeDb", &CompressorCells::knee_db); },
                  48.0f},
        StoreCase{"compressor_makeup_unchanged", [] { return stored(-4.5f, "makeupDb", &CompressorCells::makeup_db); },
                  -4.5f},
        StoreCase{"gate_range_max", [] { return stored(10.0f, "rangeDb", &NoiseGateCells::range_db); }, 0.0f},
        StoreCase{"gate_hold_min", [] { return stored(-1.0f, "holdMs", &NoiseGateCells::hold_ms); }, 0.0f},
        StoreCase{"delay_feedback_max", [] { return stored(1.2f, "feedback", &DelayCells::feedback); }, 0.95f},
        StoreCase{"delay_time_min", [] { return stored(0.0f, "timeMs", &DelayCells::time_ms); }, 1.0f},
        StoreCase{"reverb_width_max", [] { return stored(3.0f, "width", &ReverbCells::width); }, 1.0f},
        StoreCase{"reverb_mix_min", [] { return stored(-0.5f, "mix", &ReverbCells::mix); }, 0.0f},
        StoreCase{"suppressor_update_limit_min",
                  [] { return stored(-5.0f, "attenuationLimitDb", &NoiseSuppressorCells::attenuation_limit_db); },
                  0.0f},
        StoreCase{"suppressor_threshold_unchanged",
                  [] { return stored(-15.0f, "minThreshDb", &NoiseSuppressorCells::min_thresh_db); }, -15.0f},
        StoreCase{"declick_width_min", [] { return stored(0.1f, "maxWidthMs", &DeclickCells::max_width_ms); }, 0.3f},
        StoreCase{"declick_sensitivity_max", [] { return stored(2.0f, "sensitivity", &DeclickCells::sensitivity); },
                  1.0f},
        StoreCase{"deesser_frequency_min", [] { return stored(500.0f, "frequency", &DeEsserCells::frequency); },
                  2000.0f},
        StoreCase{"deesser_frequency_max", [] { return stored(20000.0f, "frequency", &DeEsserCells::frequency); },
                  16000.0f},
        StoreCase{"deesser_threshold_min", [] { return stored(-100.0f, "thresholdDb", &DeEsserCells::threshold_db); },
                  -80.0f},
        StoreCase{"deesser_ratio_max", [] { return stored(20.0f, "ratio", &DeEsserCells::ratio); }, 12.0f}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Uses a real key of the compressor, the mute flag and a valid band, so each refusal is due to the
// kind of control alone. The gain is set to 0.5 first so that a stray write would show.
TEST(EffectControl, KeysOfAnotherKindChangeNothing) {
  const GainControl gain;
  gain.cells().gain.store(0.5f);
  const EffectControl control(gain);
  EXPECT_FALSE(control.store_number("ratio", 4.0f));
  EXPECT_FALSE(control.store_flag("muted", true));
  EXPECT_FALSE(control.store_band(0, -3.0f));
  EXPECT_EQ(gain.cells().gain.load(), 0.5f);
}

// The number 1 under "muted" is refused because a mute control has no numeric keys. The temporary
// EffectControl objects are gone after each line, yet the flag stays set, since it lives in the
// cells that mute shares with them.
TEST(EffectControl, MutedIsAFlagAndBandsAreStoredInDecibels) {
  const MuteControl mute;
  EXPECT_FALSE(EffectControl(mute).store_number("muted", 1.0f));
  EXPECT_TRUE(EffectControl(mute).store_flag("muted", true));
  EXPECT_TRUE(mute.cells().muted.load());

  const EqControl eq;
  const EffectControl control(eq);
  // Band 9 is the last of ten, and -75 comes back unchanged where a gain conversion would have
  // given 0. Band 10 is the first index past the end.
  EXPECT_TRUE(control.store_band(9, -75.0f));
  EXPECT_FALSE(control.store_band(10, 3.0f));
  EXPECT_EQ(eq.cells().gains_db[9].load(), -75.0f);
}

// A ratio stored through the second copy is read through the first, and the address check shows
// that the original control refers to the very same cells and not to equal ones.
TEST(EffectControl, CopiesShareTheCells) {
  const CompressorControl compressor;
  const EffectControl first(compressor);
  const EffectControl second = first;  // NOLINT(performance-unnecessary-copy-initialization)
  second.store_number("ratio", 4.0f);
  // get_if gives null when the control holds another kind, so the pointer is asserted before it is
  // used.
  const auto* shared = first.get_if<CompressorControl>();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->cells().ratio.load(), 4.0f);
  EXPECT_EQ(&shared->cells(), &compressor.cells());
}

}  // namespace
}  // namespace tavrin::audio::effects
