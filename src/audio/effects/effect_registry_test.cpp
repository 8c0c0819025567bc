/*
 * Checks that the registry hands out shared state and not fresh copies: each test enters something
 * for a node, changes or compares it, and looks it up again. The created flag tells a first lookup
 * from a later one.
 */
#include "audio/effects/effect_registry.h"

#include <gtest/gtest.h>

namespace tavrin::audio::effects {
namespace {

TEST(EffectRegistry, ABypassFlagIsMadeOnceAndThenShared) {
  EffectRegistry registry;
  const auto first = registry.bypass_flag("n1", true);
  EXPECT_TRUE(first.created);
  EXPECT_TRUE(first.value->load());
  // The opposite initial value shows whether a second call overwrites the flag: it must still read
  // true.
  const auto again = registry.bypass_flag(std::string("n1"), false);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.value, first.value);
  EXPECT_TRUE(again.value->load()) << "the found flag keeps its value, not the record's";
  EXPECT_NE(registry.bypass_flag("n2", false).value, first.value);
}

TEST(EffectRegistry, AControlIsReusedOnlyForItsOwnKind) {
  EffectRegistry registry;
  EXPECT_FALSE(registry.find_control<GainControl>("n").has_value());
  const GainControl gain;
  gain.store_number("gainDb", -6.0f);
  registry.enter_control("n", gain);

  const auto found = registry.find_control<GainControl>("n");
  ASSERT_TRUE(found.has_value());
  // Equal addresses mean that the control entered, the one found and the local one all work on the
  // same cells.
  EXPECT_EQ(&found->cells(), &gain.cells());
  EXPECT_FALSE(registry.find_control<MuteControl>("n").has_value());

  // The node became a mute: its new control replaces the gain's.
  const MuteControl mute;
  registry.enter_control("n", mute);
  // Still one entry: a node has a single control whatever its kind, so the gain is gone once the
  // mute is in.
  EXPECT_EQ(registry.controls.size(), 1u);
  EXPECT_FALSE(registry.find_control<GainControl>("n").has_value());
  EXPECT_TRUE(registry.find_control<MuteControl>("n").has_value());
}

TEST(EffectRegistry, MeterHandlesSurviveARebuildWithTheirReadings) {
  EffectRegistry registry;
  const auto meter = registry.meter_handle("m");
  EXPECT_TRUE(meter.created);
  // Written through the caller's handle and read back below through a second one, so both must
  // reach the same cells.
  meter.value.cells().peaks[0].store(0.7f);
  const auto again = registry.meter_handle("m");
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.value.cells().peaks[0].load(), 0.7f);

  const auto lufs = registry.lufs_handle("l");
  lufs.value.cells().integrated.store(-18.0f);
  EXPECT_FALSE(registry.lufs_handle("l").created);
  EXPECT_EQ(registry.lufs_handle("l").value.cells().integrated.load(), -18.0f);

  const auto scope = registry.waveform_handle("s", 48000, waveform::SPECTRUM_FRAMES);
  EXPECT_TRUE(scope.created);
  EXPECT_EQ(scope.value.node_id(), "s");
  EXPECT_FALSE(registry.waveform_handle("s", 48000, waveform::SPECTRUM_FRAMES).created);
}

}  // namespace
}  // namespace tavrin::audio::effects
