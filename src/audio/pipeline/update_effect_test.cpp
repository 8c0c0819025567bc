/*
 * Feeds JSON updates to a pipeline and checks which live parameter cells, flags and ring entries
 * they move. Each test builds controls with known starting values, installs them through a
 * hand-made compiled output, calls update_effect, then reads the cells back. Some tests read
 * through inspect(), others through their own copy of the control, which works because copies
 * share their cells. The cases cover conversion and clamping, wrongly typed values, unknown nodes
 * and the order of plugin parameters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "audio/pipeline/active_pipeline.h"
#include "json/value.h"

namespace tavrin::audio::pipeline {
namespace {

using effects::EffectControl;

// std::get throws if the control is of another kind, so a mismatched case fails instead of reading
// the wrong cell.
template <typename C>
const C& control_of(const EffectControl& control) {
  return std::get<C>(control.variant());
}

// Every cell starts at this value, so a case also shows which cells an update left alone.
constexpr float UNSET = 123.0f;

// One update of one control and the single cell it is judged by. `make` is a function rather than
// a finished control, so each case gets fresh cells and no earlier update can leak into it.
struct NumberCase {
  std::string name;
  std::function<EffectControl()> make;
  std::string data;
  std::function<float(const EffectControl&)> cell;
  float expected;
};

EffectControl gain() {
  effects::GainControl c;
  c.cells().gain.store(UNSET);
  return c;
}
EffectControl saturator() {
  effects::SaturatorControl c;
  c.cells().threshold.store(UNSET);
  c.cells().drive.store(UNSET);
  return c;
}
EffectControl compressor() {
  effects::CompressorControl c;
  auto& k = c.cells();
  // Goes over addresses, so the stores land in the control's own cells.
  for (auto* cell : {&k.threshold_db, &k.ratio, &k.attack_ms, &k.release_ms, &k.knee_db, &k.makeup_db}) {
    cell->store(UNSET);
  }
  return c;
}
EffectControl noise_gate() {
  effects::NoiseGateControl c;
  c.cells().range_db.store(UNSET);
  return c;
}
EffectControl delay() {
  effects::DelayControl c;
  c.cells().time_ms.store(UNSET);
  c.cells().feedback.store(UNSET);
  return c;
}
EffectControl de_esser() {
  effects::DeEsserControl c;
  c.cells().frequency.store(UNSET);
  return c;
}
EffectControl limiter() {
  effects::LimiterControl c;
  c.cells().ceiling.store(UNSET);
  c.cells().release_ms.store(UNSET);
  return c;
}

float gain_cell(const EffectControl& c) { return control_of<effects::GainControl>(c).cells().gain.load(); }
float sat_threshold(const EffectControl& c) {
  return control_of<effects::SaturatorControl>(c).cells().threshold.load();
}
// The member pointer picks the cell, so a case can name it as &CC::ratio without a reader function
// of its own.
float comp(const EffectControl& c, streams::AtomicF32 effects::CompressorCells::*cell) {
  return (control_of<effects::CompressorControl>(c).cells().*cell).load();
}

using Flag = std::shared_ptr<std::atomic<bool>>;
// Starts false, so a wrongly accepted `true` or 1 would show.
Flag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Hands the pipeline live cells as a compiled graph does.
void take_cells(ActivePipeline& p, std::vector<std::pair<std::string, EffectControl>> controls,
                std::vector<std::pair<std::string, effects::BypassFlag>> flags = {}) {
  // Only the controls and bypass flags are filled in; the rest of the compiled output keeps its
  // defaults, since these tests run no audio.
  dag::CompiledOutput compiled;
  compiled.effect_controls = std::move(controls);
  compiled.bypass_flags = std::move(flags);
  p.take_compiled(compiled);
}

TEST(UpdateEffect, NumericKeysConvertAndClamp) {
  using CC = effects::CompressorCells;
  // Gains are stored as linear factors, 10^(dB/20): 6 dB gives 10^0.3 = 1.9952623 and -59.99 dB
  // gives 0.0010011519, while -60 dB gives exactly 0. The saturator threshold is linear too, but
  // has a floor: -80 dB would plainly convert to 0.0001, yet the case expects 0.000001. The
  // compressor's threshold stays in dB, so -90 is stored as it is. Cases expecting UNSET show that
  // the update left the cell alone.
  const std::vector<NumberCase> cases = {
      {"gain -60 dB silences", gain, R"({"gainDb": -60})", gain_cell, 0.0f},
      {"gain just above -60 dB", gain, R"({"gainDb": -59.99})", gain_cell, 0.0010011519f},
      {"gain +6 dB", gain, R"({"gainDb": 6})", gain_cell, 1.9952623f},
      {"gain as an unsigned integer", gain, R"({"gainDb": 0})", gain_cell, 1.0f},
      {"gain given as text changes nothing", gain, R"({"gainDb": "6"})", gain_cell, UNSET},
      {"gain given as null changes nothing", gain, R"({"gainDb": null})", gain_cell, UNSET},
      // Beyond the float range a number narrows to an infinity, as the record reader gives it.
      {"gain far below the float range silences", gain, R"({"gainDb": -1e39})", gain_cell, 0.0f},
      {"saturator threshold far below the float range floors", saturator, R"({"thresholdDb": -1e39})", sat_threshold,
       0.000001f},
      {"saturator threshold floor", saturator, R"({"thresholdDb": -80})", sat_threshold, 0.000001f},
      {"saturator threshold -50 dB", saturator, R"({"thresholdDb": -50})", sat_threshold,
       0.0031622777f},
      {"compressor ratio at least 1", compressor, R"({"ratio": 0.5})",
       [](const EffectControl& c) { return comp(c, &CC::ratio); }, 1.0f},
      {"compressor attack at least 0.01", compressor, R"({"attackMs": 0})",
       [](const EffectControl& c) { return comp(c, &CC::attack_ms); }, 0.01f},
      {"compressor knee at least 0", compressor, R"({"kneeDb": -3})",
       [](const EffectControl& c) { return comp(c, &CC::knee_db); }, 0.0f},
      {"compressor threshold unchanged", compressor, R"({"thresholdDb": -90})",
       [](const EffectControl& c) { return comp(c, &CC::threshold_db); }, -90.0f},
      {"compressor makeup untouched by other keys", compressor, R"({"ratio": 4})",
       [](const EffectControl& c) { return comp(c, &CC::makeup_db); }, UNSET},
      {"noise gate range at most 0", noise_gate, R"({"rangeDb": 10})",
       [](const EffectControl& c) { return control_of<effects::NoiseGateControl>(c).cells().range_db.load(); }, 0.0f},
      {"delay feedback at most 0.95", delay, R"({"feedback": 1.2})",
       [](const EffectControl& c) { return control_of<effects::DelayControl>(c).cells().feedback.load(); }, 0.95f},
      {"delay time at least 1", delay, R"({"timeMs": 0})",
       [](const EffectControl& c) { return control_of<effects::DelayControl>(c).cells().time_ms.load(); }, 1.0f},
      {"de-esser frequency low", de_esser, R"({"frequency": 500})",
       [](const EffectControl& c) { return control_of<effects::DeEsserControl>(c).cells().frequency.load(); }, 2000.0f},
      {"de-esser frequency high", de_esser, R"({"frequency": 20000})",
       [](const EffectControl& c) { return control_of<effects::DeEsserControl>(c).cells().frequency.load(); },
       16000.0f},
      {"limiter ceiling with a floor", limiter, R"({"ceilingDb": -70, "releaseMs": 0})",
       [](const EffectControl& c) { return control_of<effects::LimiterControl>(c).cells().ceiling.load(); }, 0.000001f},
      {"compressor data sent to a gain node", gain, R"({"thresholdDb": -20, "ratio": 4, "makeupDb": 3})", gain_cell,
       UNSET},
  };
  for (const auto& c : cases) {
    ActivePipeline p;
    take_cells(p, {{"fx", c.make()}});
    p.update_effect("fx", json::Value::parse(c.data));
    // Compares within a few float steps, so the decimal literals need not match the computed value
    // to the last bit.
    EXPECT_FLOAT_EQ(c.cell(p.inspect().effect_controls.at("fx")), c.expected) << c.name;
  }
}

// A number's position in the array picks its band, so a skipped element must not shift the later
// ones: in [-3, "x", 4.5] the 4.5 still goes to band 2.
TEST(UpdateEffect, EqBandsTakeNumbersInOrderUpToTen) {
  struct Case {
    std::string name;
    std::string data;
    std::vector<float> bands;
  };
  const float u = UNSET;
  // Each case spells out all ten bands, because the check below indexes this list once per band.
  // The -1e39 case expects minus infinity, which shows that band gains are stored without
  // clamping.
  const std::vector<Case> cases = {
      {"twelve numbers set ten bands", "[1,2,3,4,5,6,7,8,9,10,11,12]", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"text element leaves its band", R"([-3, "x", 4.5])", {-3, u, 4.5f, u, u, u, u, u, u, u}},
      {"integers and a value past the float range", R"([-7, -1e39])",
       {-7, -std::numeric_limits<float>::infinity(), u, u, u, u, u, u, u, u}},
      {"not an array", R"({"0": 1})", {u, u, u, u, u, u, u, u, u, u}},
  };
  for (const auto& c : cases) {
    ActivePipeline p;
    effects::EqControl eq;
    for (auto& band : eq.cells().gains_db) band.store(UNSET);
    take_cells(p, {{"eq", eq}});
    // Wraps the case's text as the value of gainsDb, so "[1,2]" is sent as {"gainsDb": [1,2]}.
    p.update_effect("eq", json::Value::parse(R"({"gainsDb": )" + c.data + "}"));
    for (std::size_t i = 0; i < effects::EQ_BANDS; ++i) EXPECT_EQ(eq.cells().gains_db[i].load(), c.bands[i]) << c.name;
  }
}

TEST(UpdateEffect, MuteAndBypassTakeOnlyBooleans) {
  ActivePipeline p;
  effects::MuteControl mute;
  const Flag m_bypassed = fresh_flag(), meter_bypassed = fresh_flag();
  // Node m has both a control and a bypass flag, meter only a flag, so the two lookups in
  // update_effect are tested apart.
  take_cells(p, {{"m", mute}}, {{"m", m_bypassed}, {"meter", meter_bypassed}});

  p.update_effect("m", json::Value::parse(R"({"muted": 1, "bypassed": 1})"));
  // The number 1 is not taken as true: a flag moves only on a JSON boolean.
  EXPECT_FALSE(mute.cells().muted.load());
  EXPECT_FALSE(m_bypassed->load());

  p.update_effect("m", json::Value::parse(R"({"muted": true, "bypassed": true})"));
  EXPECT_TRUE(mute.cells().muted.load());
  EXPECT_TRUE(m_bypassed->load());

  // A meter node has no control: only its bypass flag moves.
  p.update_effect("meter", json::Value::parse(R"({"bypassed": true, "muted": false})"));
  EXPECT_TRUE(meter_bypassed->load());
  // The meter's data said "muted": false, so a mute still set shows that the update did not reach
  // node m.
  EXPECT_TRUE(mute.cells().muted.load());
  // Clears the flag again, since a store that could only set it would pass the checks so far.
  p.update_effect("meter", json::Value::parse(R"({"bypassed": false})"));
  EXPECT_FALSE(meter_bypassed->load());
}

TEST(UpdateEffect, UnknownNodesAndNonObjectsChangeNothing) {
  ActivePipeline p;
  effects::GainControl g;
  g.cells().gain.store(UNSET);
  const Flag bypassed = fresh_flag();
  take_cells(p, {{"g", g}}, {{"g", bypassed}});
  // Values that are not objects are turned away before any lookup, even the text "gainDb", which
  // matches a real key.
  for (const char* data : {R"([6])", "6", "null", R"("gainDb")"}) p.update_effect("g", json::Value::parse(data));
  // The keys and value types are valid here, so only the unknown node id keeps the update from
  // taking effect.
  p.update_effect("other", json::Value::parse(R"({"gainDb": 6, "bypassed": true})"));
  EXPECT_EQ(g.cells().gain.load(), UNSET);
  EXPECT_FALSE(bypassed->load());
}

TEST(UpdateEffect, PluginParamsArePushedOntoTheRingInKeyOrder) {
  ActivePipeline p;
  auto ring = plugins::param_ring::ParamRing::create();
  effects::GainControl g;
  g.cells().gain.store(UNSET);
  take_cells(p, {{"fx", effects::PluginControl(ring)}, {"g", g}});
  // Set up on the fresh ring before the updates, so the drain below shows what they pushed.
  plugins::param_ring::ParamCursor cursor(*ring);

  p.update_effect("fx", json::Value::parse(
                            R"({"pluginParams": {"2": 0.5, "10": 1, "+7": 3, "007": 4, "-1": 1, "4294967296": 1,
                                                 "4294967295": 6, "": 1, "+": 1, "3": "text", "1x": 1}, "gainDb": 6})"));
  // Keys sent to a node of another kind move nothing.
  p.update_effect("g", json::Value::parse(R"({"pluginParams": {"1": 1}})"));
  // A list of pairs rather than a map, because order counts and id 7 is expected twice.
  std::vector<std::pair<std::uint32_t, double>> pushed;
  cursor.drain(*ring, [&](std::uint32_t id, double value) { pushed.emplace_back(id, value); });
  // Keys are visited in text order, not by number: "+7", "007", "10", "2", "4294967295". "+7" and
  // "007" both parse to 7 and both are pushed, the later one last. Dropped are "-1", "4294967296"
  // (one past the largest 32-bit id), the keys that are not whole numbers ("", "+", "1x") and "3",
  // whose value is text. The id 1 sent to node g must not appear either.
  const std::vector<std::pair<std::uint32_t, double>> expected{{7, 3.0}, {7, 4.0}, {10, 1.0}, {2, 0.5},
                                                               {4294967295u, 6.0}};
  EXPECT_EQ(pushed, expected);
  // Neither the gainDb sent to the plugin node nor the pluginParams sent to g may touch g's gain.
  EXPECT_EQ(g.cells().gain.load(), UNSET);
}

}  // namespace
}  // namespace tavrin::audio::pipeline
