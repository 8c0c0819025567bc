/*
 * Pins how the node records read from and write to JSON, down to the exact failure texts. Refused
 * inputs go through the node kind, as they do for a graph's nodes, while most accepted ones are
 * read straight into the struct and compared whole. Because the texts quote struct names, element
 * counts and the first missing field, renaming a struct or adding, removing or reordering its
 * fields shows up here.
 */
#include "audio/graph/effect_records.h"

#include <limits>

#include "audio/graph/node_data.h"
#include "json/write.h"
#include "tests/support/graph_read_testing.h"

namespace tavrin::audio::graph {
namespace {

using testing::value;

using testing::failure;
using testing::KindFailure;

// Covers wrong types, missing fields, arrays too short or too long and unknown tags.
TEST(EffectRecords, FailureTexts) {
  using K = NodeKind;
  // For an array that is too short, the length reported is the position of the first element that
  // is missing and has no default, which can exceed the number sent: the empty plugin array
  // reports 1 because its format defaults. An array that is too long reports its full length, as
  // [1, false, 0] does with 3.
  const KindFailure cases[] = {
      {K::Gain, R"({"gainDb": "3"})", "invalid type: string \"3\", expected f32"},
      {K::Gain, "{}", "missing field `gainDb`"},
      {K::Gain, R"({"gain": 3, "bypassed": false})", "missing field `gainDb`"},
      {K::Gain, R"({"gainDb": 0, "bypassed": null})", "invalid type: null, expected a boolean"},
      {K::Gain, "[1, false, 0]", "invalid length 3, expected fewer elements in array"},
      {K::Gain, "[]", "invalid length 0, expected struct GainData with 2 elements"},
      {K::Mute, R"({"muted": 1})", "invalid type: integer `1`, expected a boolean"},
      // Of two bad values the one whose key sorts first; of absent ones the first in field order.
      {K::Compressor, R"({"ratio": "x", "attackMs": "y"})", "invalid type: string \"y\", expected f32"},
      {K::Compressor, R"({"attackMs": 1, "releaseMs": 1, "kneeDb": 1, "makeupDb": 1})", "missing field `thresholdDb`"},
      {K::Compressor, "[1, 2, 3]", "invalid length 3, expected struct CompressorData with 7 elements"},
      {K::ChannelBalance, R"({"rightGainDb": 0})", "missing field `leftGainDb`"},
      {K::Saturator, "[0]", "invalid length 1, expected struct SaturatorData with 3 elements"},
      {K::Declick, "[]", "invalid length 0, expected struct DeclickData with 3 elements"},
      {K::DeEsser, "[6000, -30]", "invalid length 2, expected struct DeEsserData with 4 elements"},
      {K::Eq, R"({"gainsDb": [0,0,0,0,0,0,0,0,0]})", "invalid length 9, expected an array of length 10"},
      {K::Eq, R"({"gainsDb": [0,0,0,0,0,0,0,0,0,0,0]})", "invalid length 11, expected fewer elements in array"},
      {K::Eq, R"({"gainsDb": [0,0,"1",0,0,0,0,0,0,0]})", "invalid type: string \"1\", expected f32"},
      {K::Eq, R"({"gainsDb": 0})", "invalid type: integer `0`, expected an array of length 10"},
      {K::Eq, "{}", "missing field `gainsDb`"},
      {K::Limiter, R"({"ceilingDb": -1, "releaseMs": 50})", "missing field `lookaheadMs`"},
      {K::NoiseGate, "{}", "missing field `thresholdDb`"},
      {K::Delay, R"({"timeMs": 1, "mix": 1})", "missing field `feedback`"},
      {K::Reverb, "[0.5, 0.5, 1]", "invalid length 3, expected struct ReverbData with 5 elements"},
      {K::NoiseSuppressor, "{}", "missing field `attenuationLimitDb`"},
      {K::Plugin, "[]", "invalid length 1, expected struct PluginData with 5 elements"},
      {K::Plugin, R"([null, "/p.clap", "id"])", "invalid length 4, expected struct PluginData with 5 elements"},
      {K::Plugin, R"({"path": "/p.clap"})", "missing field `pluginId`"},
      {K::Plugin, R"({"format": "lv2", "path": "/p", "pluginId": "i"})",
       "unknown variant `lv2`, expected one of `clap`, `au`, `vst3`"},
      {K::Plugin, R"({"format": 1, "path": "/p", "pluginId": "i"})",
       "invalid type: integer `1`, expected string or map"},
      {K::Plugin, R"({"format": {}, "path": "/p", "pluginId": "i"})",
       "invalid value: map, expected map with a single key"},
      {K::Plugin, R"({"path": "/p", "pluginId": "i", "state": 5})", "invalid type: integer `5`, expected a string"},
      {K::LevelMeter, "[1]", "invalid length 1, expected fewer elements in array"},
      {K::LevelMeter, "null", "invalid type: null, expected struct LevelMeterData"},
      {K::Spectrum, "true", "invalid type: boolean `true`, expected struct SpectrumData"},
  };
  // All cases share this line, so the JSON is printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(failure(c.kind, c.json), c.text) << c.json;
}

// Expected records are brace-initialised in member order, so reordering members of the same type
// would change their meaning without a compile error.
TEST(EffectRecords, ValuesAndDefaults) {
  // Integer, decimal, array and object with an unknown key must all give the same record; the
  // unknown key is ignored.
  for (const char* three : {R"({"gainDb": 3})", R"({"gainDb": 3.0})", "[3]", R"({"gainDb": 3, "other": null})"}) {
    EXPECT_EQ(value<GainData>(three), (GainData{3.0f, false})) << three;
  }
  // 3.25 is exact in binary, so comparing with == is sound.
  EXPECT_EQ(value<GainData>(R"({"gainDb": 3.25})").gain_db, 3.25f);
  // 1e39 is beyond the largest float, about 3.4e38, and reads as infinity instead of failing.
  EXPECT_EQ(value<GainData>(R"({"gainDb": 1e39})").gain_db, std::numeric_limits<float>::infinity());
  EXPECT_EQ(value<DeclickData>(R"({"sensitivity": 0.5})"), (DeclickData{0.5f, 2.0f, false}));
  EXPECT_EQ(value<NoiseSuppressorData>(R"({"attenuationLimitDb": 100})"),
            (NoiseSuppressorData{100.0f, 0.0f, -10.0f, 30.0f, 20.0f, false}));
  // Defaults fill the tail of an array just as they fill the absent keys of the object above.
  EXPECT_EQ(value<NoiseSuppressorData>("[6]"), (NoiseSuppressorData{6.0f, 0.0f, -10.0f, 30.0f, 20.0f, false}));
  EXPECT_EQ(value<DeEsserData>("[6000, -30, 4]"), (DeEsserData{6000.0f, -30.0f, 4.0f, false}));
  // Ten distinct gains, the last one negative, would reveal any shift or reversal of the bands.
  EXPECT_EQ(value<EqData>(R"({"gainsDb": [1,2,3,4,5,6,7,8,9,-10], "bypassed": true})"),
            (EqData{{1, 2, 3, 4, 5, 6, 7, 8, 9, -10}, true}));
  EXPECT_EQ(value<PluginData>(R"({"path": "/p.clap", "pluginId": "com.x"})"),
            (PluginData{std::nullopt, "/p.clap", "com.x", false, std::nullopt}));
  // An explicit null for the format or the state is accepted and means none.
  EXPECT_EQ(value<PluginData>(R"({"format": null, "path": "/p", "pluginId": "i", "state": null})").format,
            std::nullopt);
  // A tag may also be a map with that tag as its only key and null as content, so {"vst3": null}
  // equals "vst3".
  EXPECT_EQ(value<PluginData>(R"({"format": {"vst3": null}, "path": "/p", "pluginId": "i", "state": "s"})"),
            (PluginData{plugins::PluginFormat::Vst3, "/p", "i", false, "s"}));
  // The closing null is needed: the state has no default in the array form.
  EXPECT_EQ(value<PluginData>(R"(["clap", "/p", "i", true, null])").format, plugins::PluginFormat::Clap);
  // Meters accept any object, however nested, and the empty array.
  for (const char* any : {"{}", R"({"a": [1], "b": {"c": null}})", "[]"}) {
    EXPECT_TRUE(read_node_data(NodeKind::Waveform, json::Value::parse(any))) << any;
  }
}

TEST(EffectRecords, WrittenWithEveryField) {
  // The width was absent on reading but is written with its default, and keys come out sorted, not
  // in field order. The float 0.1 must print as 0.1, without the extra digits that widening it to
  // double would show.
  EXPECT_EQ(write_node_data(*read_node_data(NodeKind::Declick, json::Value::parse(R"({"sensitivity": 0.1})"))).dump(),
            R"({"bypassed":false,"maxWidthMs":2.0,"sensitivity":0.1})");
  EXPECT_EQ(write_node_data(LufsMeterData{}).dump(), "{}");
  // A missing state is written as null rather than left out, and null reads back as none.
  EXPECT_EQ(json::write(PluginData{plugins::PluginFormat::Au, "/p", "i", false, std::nullopt}).dump(),
            R"({"bypassed":false,"format":"au","path":"/p","pluginId":"i","state":null})");
}

}  // namespace
}  // namespace tavrin::audio::graph
