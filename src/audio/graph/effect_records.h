/*
 * Describes each node's settings as a plain struct paired with a json_record overload that ties
 * JSON keys to its members. The overload is found through the struct's namespace, as its
 * std::type_identity parameter carries only the type. The order of the json::field calls is also
 * the order of elements when a record is sent as an array, so moving one changes what such an
 * array means. A field given a third argument may be left out; one without it is required, and its
 * zero initialiser then serves only records built in C++.
 */
#pragma once

// The data records of the effect and meter nodes, as the interface sends them in a node's
// "data" (and, for live changes, leniently read elsewhere). Fields in field order; units follow
// the key: "Db" decibels, "Ms" milliseconds. Member initialisers are the defaults of absent keys.

#include <array>
#include <optional>
#include <string>
#include <type_traits>

#include "audio/graph/plugin_format.h"
#include "json/record.h"

namespace tavrin::audio::graph {

// Reads from {"gainDb": 3} or from [3], both leaving bypassed false; an empty object or array
// fails because the gain is required.
struct GainData {
  float gain_db = 0;
  bool bypassed = false;
  friend bool operator==(const GainData&, const GainData&) = default;
};
constexpr auto json_record(std::type_identity<GainData>) {
  // The name given first is not just a label: failure texts quote it, as in "expected struct
  // GainData with 2 elements".
  return json::record<GainData>("GainData", json::field("gainDb", &GainData::gain_db),
                                json::field("bypassed", &GainData::bypassed, false));
}

// Both members are booleans, so in the array form only position tells them apart: [true] is muted
// and not bypassed. A number such as 1 is refused rather than converted.
struct MuteData {
  bool muted = false;
  bool bypassed = false;
  friend bool operator==(const MuteData&, const MuteData&) = default;
};
constexpr auto json_record(std::type_identity<MuteData>) {
  return json::record<MuteData>("MuteData", json::field("muted", &MuteData::muted),
                                json::field("bypassed", &MuteData::bypassed, false));
}

// Both sides are required, so a change to one side still has to send the other.
struct ChannelBalanceData {
  float left_gain_db = 0;
  float right_gain_db = 0;
  bool bypassed = false;
  friend bool operator==(const ChannelBalanceData&, const ChannelBalanceData&) = default;
};
constexpr auto json_record(std::type_identity<ChannelBalanceData>) {
  // Left comes before right: [-3, 0] lowers the left side only. Swapping these two lines would
  // leave objects unaffected but exchange the sides of arrays.
  return json::record<ChannelBalanceData>("ChannelBalanceData",
                                          json::field("leftGainDb", &ChannelBalanceData::left_gain_db),
                                          json::field("rightGainDb", &ChannelBalanceData::right_gain_db),
                                          json::field("bypassed", &ChannelBalanceData::bypassed, false));
}

// The threshold alone is not enough: [0] fails at length 1 because the drive has no default, while
// [0, 6] is complete.
struct SaturatorData {
  float threshold_db = 0;
  float drive_db = 0;
  bool bypassed = false;
  friend bool operator==(const SaturatorData&, const SaturatorData&) = default;
};
constexpr auto json_record(std::type_identity<SaturatorData>) {
  return json::record<SaturatorData>("SaturatorData", json::field("thresholdDb", &SaturatorData::threshold_db),
                                     json::field("driveDb", &SaturatorData::drive_db),
                                     json::field("bypassed", &SaturatorData::bypassed, false));
}

// Only the sensitivity is required; {"sensitivity": 0.5} gives a width of 2 ms and bypassed false.
struct DeclickData {
  float sensitivity = 0;
  float max_width_ms = 2.0f;
  bool bypassed = false;
  friend bool operator==(const DeclickData&, const DeclickData&) = default;
};
constexpr auto json_record(std::type_identity<DeclickData>) {
  // The 2.0f repeats the member initialiser. This one serves absent keys and the other serves
  // records built in C++, so both must change together to stay equal.
  return json::record<DeclickData>("DeclickData", json::field("sensitivity", &DeclickData::sensitivity),
                                   json::field("maxWidthMs", &DeclickData::max_width_ms, 2.0f),
                                   json::field("bypassed", &DeclickData::bypassed, false));
}

// The three numbers are required, so [6000, -30] fails at length 2 and [6000, -30, 4] reads with
// bypassed false.
struct DeEsserData {
  float frequency = 0;  // Hz
  float threshold_db = 0;
  float ratio = 0;
  bool bypassed = false;
  friend bool operator==(const DeEsserData&, const DeEsserData&) = default;
};
constexpr auto json_record(std::type_identity<DeEsserData>) {
  return json::record<DeEsserData>("DeEsserData", json::field("frequency", &DeEsserData::frequency),
                                   json::field("thresholdDb", &DeEsserData::threshold_db),
                                   json::field("ratio", &DeEsserData::ratio),
                                   json::field("bypassed", &DeEsserData::bypassed, false));
}

// Sets the length of the gains array and, with it, the exact length the JSON array must have: 9 or
// 11 gains are refused, not padded or cut. Changing it makes data written with the old length
// unreadable.
inline constexpr std::size_t EQ_BANDS = 10;

struct EqData {
  // The braces zero all bands of a record built in C++. From JSON the array is required whole, and
  // one element of the wrong type fails the record.
  std::array<float, EQ_BANDS> gains_db{};  // band 1 first
  bool bypassed = false;
  friend bool operator==(const EqData&, const EqData&) = default;
};
constexpr auto json_record(std::type_identity<EqData>) {
  return json::record<EqData>("EqData", json::field("gainsDb", &EqData::gains_db),
                              json::field("bypassed", &EqData::bypassed, false));
}

// All three numbers are required, the lookahead included, so an object with only the ceiling and
// release fails with "missing field `lookaheadMs`".
struct LimiterData {
  float ceiling_db = 0;
  float lookahead_ms = 0;  // taken when the effect is built; live changes do not carry it
  float release_ms = 0;
  bool bypassed = false;
  friend bool operator==(const LimiterData&, const LimiterData&) = default;
};
constexpr auto json_record(std::type_identity<LimiterData>) {
  return json::record<LimiterData>("LimiterData", json::field("ceilingDb", &LimiterData::ceiling_db),
                                   json::field("lookaheadMs", &LimiterData::lookahead_ms),
                                   json::field("releaseMs", &LimiterData::release_ms),
                                   json::field("bypassed", &LimiterData::bypassed, false));
}

// The six numbers are required. As an array they run threshold, ratio, attack, release, knee,
// makeup, so [1, 2, 3] fails at length 3, where the release is due.
struct CompressorData {
  float threshold_db = 0;
  float ratio = 0;
  float attack_ms = 0;
  float release_ms = 0;
  float knee_db = 0;
  float makeup_db = 0;
  bool bypassed = false;
  friend bool operator==(const CompressorData&, const CompressorData&) = default;
};
constexpr auto json_record(std::type_identity<CompressorData>) {
  // When several keys are absent, the failure names the first in this order: with both threshold
  // and ratio missing it is `thresholdDb`.
  return json::record<CompressorData>(
      "CompressorData", json::field("thresholdDb", &CompressorData::threshold_db),
      json::field("ratio", &CompressorData::ratio), json::field("attackMs", &CompressorData::attack_ms),
      json::field("releaseMs", &CompressorData::release_ms), json::field("kneeDb", &CompressorData::knee_db),
      json::field("makeupDb", &CompressorData::makeup_db), json::field("bypassed", &CompressorData::bypassed, false));
}

// The hold time sits between attack and release, so [-40, -60, 1, 20, 100] holds for 20 ms and
// releases over 100 ms. All five numbers are required.
struct NoiseGateData {
  float threshold_db = 0;
  float range_db = 0;
  float attack_ms = 0;
  float hold_ms = 0;
  float release_ms = 0;
  bool bypassed = false;
  friend bool operator==(const NoiseGateData&, const NoiseGateData&) = default;
};
constexpr auto json_record(std::type_identity<NoiseGateData>) {
  return json::record<NoiseGateData>(
      "NoiseGateData", json::field("thresholdDb", &NoiseGateData::threshold_db),
      json::field("rangeDb", &NoiseGateData::range_db), json::field("attackMs", &NoiseGateData::attack_ms),
      json::field("holdMs", &NoiseGateData::hold_ms), json::field("releaseMs", &NoiseGateData::release_ms),
      json::field("bypassed", &NoiseGateData::bypassed, false));
}

// Only the time carries a unit in its key; feedback and mix are plain numbers, and all three are
// required.
struct DelayData {
  float time_ms = 0;
  float feedback = 0;
  float mix = 0;
  bool bypassed = false;
  friend bool operator==(const DelayData&, const DelayData&) = default;
};
constexpr auto json_record(std::type_identity<DelayData>) {
  return json::record<DelayData>("DelayData", json::field("timeMs", &DelayData::time_ms),
                                 json::field("feedback", &DelayData::feedback), json::field("mix", &DelayData::mix),
                                 json::field("bypassed", &DelayData::bypassed, false));
}

// Four required numbers without units: [0.5, 0.5, 1] gives room size, damping and width, then
// fails at length 3 for want of the mix.
struct ReverbData {
  float room_size = 0;
  float damping = 0;
  float width = 0;
  float mix = 0;
  bool bypassed = false;
  friend bool operator==(const ReverbData&, const ReverbData&) = default;
};
constexpr auto json_record(std::type_identity<ReverbData>) {
  return json::record<ReverbData>("ReverbData", json::field("roomSize", &ReverbData::room_size),
                                  json::field("damping", &ReverbData::damping),
                                  json::field("width", &ReverbData::width), json::field("mix", &ReverbData::mix),
                                  json::field("bypassed", &ReverbData::bypassed, false));
}

// Only the attenuation limit is required, and it comes first, so [6] is a complete record. A
// required field placed after the defaulted ones would force arrays to spell those out.
struct NoiseSuppressorData {
  float attenuation_limit_db = 0;
  float post_filter_beta = 0.0f;
  float min_thresh_db = -10.0f;
  float max_erb_thresh_db = 30.0f;
  float max_df_thresh_db = 20.0f;
  bool bypassed = false;
  friend bool operator==(const NoiseSuppressorData&, const NoiseSuppressorData&) = default;
};
constexpr auto json_record(std::type_identity<NoiseSuppressorData>) {
  using D = NoiseSuppressorData;
  // The four threshold and filter defaults repeat the member initialisers above; a change to one
  // alone would make a record read from {"attenuationLimitDb": 100} differ from one built in C++.
  return json::record<D>(
      "NoiseSuppressorData", json::field("attenuationLimitDb", &D::attenuation_limit_db),
      json::field("postFilterBeta", &D::post_filter_beta, 0.0f), json::field("minThreshDb", &D::min_thresh_db, -10.0f),
      json::field("maxErbThreshDb", &D::max_erb_thresh_db, 30.0f),
      json::field("maxDfThreshDb", &D::max_df_thresh_db, 20.0f), json::field("bypassed", &D::bypassed, false));
}

// An object needs only the path and the id.
struct PluginData {
  // None for both an absent key and an explicit null, so code that uses the format has to handle
  // its absence.
  std::optional<plugins::PluginFormat> format;
  std::string path;       // the plugin's library or bundle
  std::string plugin_id;  // the plugin's id within that library
  bool bypassed = false;
  std::optional<std::string> state;  // saved state text
  friend bool operator==(const PluginData&, const PluginData&) = default;
};
// The format defaults to none in both forms (so the empty array fails at "path"); the state is
// none only when absent from an object.
constexpr auto json_record(std::type_identity<PluginData>) {
  // An array must give all five elements, with null for no state. [null, "/p.clap", "id"] has
  // three: bypassed takes its default as the fourth, then the missing state fails it with "invalid
  // length 4".
  return json::record<PluginData>(
      "PluginData", json::field("format", &PluginData::format, std::optional<plugins::PluginFormat>{}),
      json::field("path", &PluginData::path), json::field("pluginId", &PluginData::plugin_id),
      json::field("bypassed", &PluginData::bypassed, false), json::field("state", &PluginData::state, json::none));
}

// Meters take any object (nothing of it is kept) and only the empty array.
struct LevelMeterData {
  // With no members to compare, any two of these records are equal.
  friend bool operator==(const LevelMeterData&, const LevelMeterData&) = default;
};
// No fields does not mean that any value passes: null and [1] both fail.
constexpr auto json_record(std::type_identity<LevelMeterData>) {
  return json::record<LevelMeterData>("LevelMeterData");
}

// Has the same empty shape as the other meters but stays a type of its own; it is written as {}.
struct LufsMeterData {
  friend bool operator==(const LufsMeterData&, const LufsMeterData&) = default;
};
constexpr auto json_record(std::type_identity<LufsMeterData>) { return json::record<LufsMeterData>("LufsMeterData"); }

// An object such as {"a": [1]} reads, and its keys are lost when the record is written back.
struct WaveformData {
  friend bool operator==(const WaveformData&, const WaveformData&) = default;
};
constexpr auto json_record(std::type_identity<WaveformData>) { return json::record<WaveformData>("WaveformData"); }

// A value that is neither object nor array, such as true, is refused with a text naming this
// struct.
struct SpectrumData {
  friend bool operator==(const SpectrumData&, const SpectrumData&) = default;
};
constexpr auto json_record(std::type_identity<SpectrumData>) { return json::record<SpectrumData>("SpectrumData"); }

}  // namespace tavrin::audio::graph
