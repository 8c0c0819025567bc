/*
 * Pins down how a RecordingFormat is read, refused and written. One table pairs accepted JSON with
 * the expected value, a second pairs refused JSON with the exact failure text, and the last test
 * covers channel limits and the written form. The texts are compared whole, so a change of
 * wording, tag order or record name in the reader shows up here.
 */
#include "audio/graph/recording_format.h"

#include "json/write.h"
#include "tests/support/graph_read_testing.h"

namespace tavrin::audio::graph {
namespace {

using testing::failure;
using testing::value;
using F = RecordingFormat;

TEST(RecordingFormat, Reads) {
  // Covers both shapes. Object keys may come in any order, and a key the variant does not have,
  // such as "bitDepth" on mp3, is skipped. Array elements follow the record's field order, so
  // ["flac", "i24", "fast"] is bit depth and then compression. A bitrate of 0 reads without
  // complaint, because the reader does not judge whether a rate is usable.
  const std::pair<const char*, RecordingFormat> cases[] = {
      {R"({"kind": "wav", "bitDepth": "i16"})", {F::Wav{WavBitDepth::I16}}},
      {R"({"bitDepth": "i16", "kind": "wav"})", {F::Wav{WavBitDepth::I16}}},
      {R"({"kind": "wav", "bitDepth": {"f32": {}}})", {F::Wav{WavBitDepth::F32}}},  // buffered: {} is unit
      {R"({"kind": "wav", "bitDepth": {"f32": null}})", {F::Wav{WavBitDepth::F32}}},
      {R"({"kind": "opus", "bitrate": 96000, "application": "audio"})", {F::Opus{96000, OpusApplication::Audio}}},
      {R"({"kind": "mp3", "bitrateKbps": 192, "bitDepth": "i16"})", {F::Mp3{192}}},
      {R"({"kind": "aac", "bitrate": 128000})", {F::Aac{128000}}},
      {R"({"kind": "aiff", "bitDepth": "i24"})", {F::Aiff{AiffBitDepth::I24}}},
      {R"({"kind": "flac", "compression": "best", "bitDepth": "i16"})",
       {F::Flac{FlacBitDepth::I16, FlacCompression::Best}}},
      {R"(["flac", "i24", "fast"])", {F::Flac{FlacBitDepth::I24, FlacCompression::Fast}}},
      {R"(["opus", 0, {"voip": {}}])", {F::Opus{0, OpusApplication::Voip}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(value<RecordingFormat>(text), expected) << text;
}

TEST(RecordingFormat, FailureTexts) {
  // Lengths in the array texts leave out the tag. Too few elements names the struct variant:
  // ["flac", "i24"] has length 1 where 2 are needed. Too many is reported only after the fields
  // have been read, and counts all that follow the tag, so ["opus", 1, "audio", 5, 6] has length
  // 4. The number 4294967296 is one above the largest u32 and so an invalid value, while 96000.5
  // is an invalid type.
  const testing::FailureCase cases[] = {
      {R"({"kind": "wav"})", "missing field `bitDepth`"},
      {R"({"bitDepth": "i16"})", "missing field `kind`"},
      {"{}", "missing field `kind`"},
      {R"({"kind": "WAV", "bitDepth": "i16"})",
       "unknown variant `WAV`, expected one of `wav`, `flac`, `opus`, `mp3`, `aac`, `aiff`"},
      {R"({"kind": 0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"kind": {"wav": null}, "bitDepth": "i16"})", "invalid type: map, expected variant identifier"},
      // The tag is judged before the fields set aside, whatever their keys' order.
      {R"({"bitDepth": 5, "kind": "ogg"})",
       "unknown variant `ogg`, expected one of `wav`, `flac`, `opus`, `mp3`, `aac`, `aiff`"},
      {R"({"kind": "flac", "bitDepth": "f32", "compression": "best"})",
       "unknown variant `f32`, expected `i24` or `i16`"},
      {R"({"kind": "flac", "bitDepth": "i16", "compression": 3})", "invalid type: integer `3`, expected string or map"},
      {R"({"kind": "opus", "bitrate": -1, "application": "audio"})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind": "opus", "bitrate": 96000.5, "application": "audio"})",
       "invalid type: floating point `96000.5`, expected u32"},
      {R"({"kind": "opus", "bitrate": 96000})", "missing field `application`"},
      {R"({"kind": "opus", "application": {"audio": {"x": 1}}, "bitrate": 1})", "invalid type: map, expected unit"},
      {R"({"kind": "mp3", "bitrateKbps": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"(["flac", "i24"])", "invalid length 1, expected struct variant RecordingFormat::Flac with 2 elements"},
      {R"(["wav"])", "invalid length 0, expected struct variant RecordingFormat::Wav with 1 element"},
      {R"(["wav", "f32", 5])", "invalid length 2, expected 1 element in sequence"},
      {R"(["opus", 1, "audio", 5, 6])", "invalid length 4, expected 2 elements in sequence"},
      {"[]", "missing field `kind`"},
      {"[7]", "invalid type: integer `7`, expected variant identifier"},
      {"\"wav\"", "invalid type: string \"wav\", expected internally tagged enum RecordingFormat"},
      {"null", "invalid type: null, expected internally tagged enum RecordingFormat"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<RecordingFormat>(c.json), c.text) << c.json;
}

TEST(RecordingFormat, ChannelLimitsAndForms) {
  // Empty braces are enough here, since the limit depends on which alternative is held and not on
  // its settings.
  const std::pair<RecordingFormat, std::uint16_t> limits[] = {
      {{F::Wav{}}, 512}, {{F::Flac{}}, 8}, {{F::Opus{}}, 2}, {{F::Mp3{}}, 2}, {{F::Aac{}}, 48}, {{F::Aiff{}}, 512},
  };
  for (const auto& [format, limit] : limits) EXPECT_EQ(max_channels(format), limit) << kind_tag(format);
  // Compared as text, so key order and spacing count as well as the values.
  EXPECT_EQ(json::write(default_recording_format()).dump(), R"({"bitDepth":"f32","kind":"wav"})");
  const RecordingFormat flac{F::Flac{FlacBitDepth::I16, FlacCompression::Best}};
  EXPECT_EQ(json::write(flac).dump(), R"({"bitDepth":"i16","compression":"best","kind":"flac"})");
  // What is written must read back as an equal value.
  EXPECT_EQ(value<RecordingFormat>(json::write(flac).dump()), flac);
}

}  // namespace
}  // namespace tavrin::audio::graph
