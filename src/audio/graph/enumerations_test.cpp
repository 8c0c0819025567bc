/*
 * Checks that the enum tags read to the right values, that near misses are refused with exact
 * texts, and that the three IPC decoders add the argument and command names to those texts. The
 * plugin format, declared in another header, is held to the same tag rules.
 */
#include "audio/graph/enumerations.h"

#include <fmt/format.h>

#include "audio/graph/plugin_format.h"
#include "json/command_args.h"
#include "tests/support/graph_read_testing.h"

namespace tavrin::audio::graph {
namespace {

using testing::failure;
using testing::value;

// A tag list names no enumerators, so a tag maps to its value by position alone. Reordering either
// the list or the enum would silently change meanings, which these cases, mostly taken from beyond
// the first position, would catch.
TEST(Enumerations, TagsInOrder) {
  EXPECT_EQ(value<WavBitDepth>("\"i16\""), WavBitDepth::I16);
  EXPECT_EQ(value<FlacBitDepth>("\"i24\""), FlacBitDepth::I24);
  EXPECT_EQ(value<AiffBitDepth>("{\"i16\": null}"), AiffBitDepth::I16);
  EXPECT_EQ(value<FlacCompression>("\"default\""), FlacCompression::Default);
  EXPECT_EQ(value<OpusApplication>("\"low-delay\""), OpusApplication::LowDelay);
  EXPECT_EQ(value<OpusApplication>("{\"low-delay\": null}"), OpusApplication::LowDelay);
  EXPECT_EQ(value<NetCodec>("\"pcm-i16\""), NetCodec::PcmI16);
  EXPECT_EQ(value<WebRtcProfile>("\"dashboard-input\""), WebRtcProfile::DashboardInput);
  EXPECT_EQ(value<plugins::PluginFormat>("\"vst3\""), plugins::PluginFormat::Vst3);
  // These numbers are passed to libopus, so they must equal its own constants and not follow the
  // order of the enum.
  EXPECT_EQ(libopus_application(OpusApplication::Audio), 2049);
  EXPECT_EQ(libopus_application(OpusApplication::Voip), 2048);
  EXPECT_EQ(libopus_application(OpusApplication::LowDelay), 2051);
}

TEST(Enumerations, RefusedForms) {
  const char* opus_list = "expected one of `audio`, `voip`, `low-delay`";
  // Tags match exactly: case, hyphens and a leading space all count.
  for (const char* tag : {"LOW-DELAY", "lowdelay", "low_delay", " low-delay", "Audio"}) {
    EXPECT_EQ(failure<OpusApplication>(fmt::format("\"{}\"", tag)),
              fmt::format("unknown variant `{}`, {}", tag, opus_list));
  }
  // Sets with two tags are worded "expected `a` or `b`", longer ones "expected one of". The tag
  // f32 is valid for WAV, as the next line shows, but not for FLAC.
  EXPECT_EQ(failure<FlacBitDepth>("\"f32\""), "unknown variant `f32`, expected `i24` or `i16`");
  EXPECT_EQ(value<WavBitDepth>("\"f32\""), WavBitDepth::F32);
  EXPECT_EQ(failure<WavBitDepth>("24"), "invalid type: integer `24`, expected string or map");
  // A map must hold exactly one key; two keys and none give the same text.
  EXPECT_EQ(failure<OpusApplication>(R"({"audio": null, "voip": null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(failure<OpusApplication>("{}"), "invalid value: map, expected map with a single key");
  // The content under the tag must be null; true and even an empty map are refused.
  EXPECT_EQ(failure<NetCodec>(R"({"opus": true})"), "invalid type: boolean `true`, expected unit");
  EXPECT_EQ(failure<NetCodec>(R"({"opus": {}})"), "invalid type: map, expected unit");
  EXPECT_EQ(failure<WebRtcProfile>("\"dashboard_input\""),
            "unknown variant `dashboard_input`, expected `collaborator` or `dashboard-input`");
  EXPECT_EQ(failure<plugins::PluginFormat>("\"CLAP\""), "unknown variant `CLAP`, expected one of `clap`, `au`, `vst3`");
  EXPECT_EQ(failure<plugins::PluginFormat>("[\"clap\"]"), "invalid type: sequence, expected string or map");
}

TEST(Enumerations, IpcArguments) {
  // One call carries an unknown tag, a null and a good tag. Each decoder looks only at its own
  // key, so the bad codec does not stop the Opus mode from being read.
  const auto args = json::Value::parse(R"({"codec": "mp3", "profile": null, "opusApplication": "voip"})");
  const auto call = json::CommandArgs::of(args);
  EXPECT_EQ(*decode_opus_application("webrtc_join_room", call), OpusApplication::Voip);
  EXPECT_EQ(decode_codec("webrtc_set_identity", call).error(),
            "invalid args `codec` for command `webrtc_set_identity`: unknown variant `mp3`, expected one of "
            "`pcm-f32`, `pcm-i16`, `opus`");
  EXPECT_EQ(decode_profile("webrtc_create_room", call).error(),
            "invalid args `profile` for command `webrtc_create_room`: invalid type: null, expected string or map");
  // An absent key is reported as missing, unlike the null profile above, which counts as a value
  // of the wrong type.
  const auto empty = json::Value::object();
  EXPECT_EQ(decode_codec("webrtc_set_identity", json::CommandArgs::of(empty)).error(),
            "invalid args `codec` for command `webrtc_set_identity`: command webrtc_set_identity missing required "
            "key codec");
  // A bytes payload has no keys to look up, so it gets a text of its own.
  EXPECT_EQ(decode_opus_application("webrtc_create_offer", json::CommandArgs::bytes()).error(),
            "invalid args `opusApplication` for command `webrtc_create_offer`: command webrtc_create_offer expected "
            "a value for key opusApplication but the IPC call used a bytes payload");
  // Only null is empty content for an argument.
  const auto map_content = json::Value::parse(R"({"codec": {"opus": {}}})");
  EXPECT_EQ(decode_codec("webrtc_set_identity", json::CommandArgs::of(map_content)).error(),
            "invalid args `codec` for command `webrtc_set_identity`: invalid type: map, expected unit");
}

}  // namespace
}  // namespace tavrin::audio::graph
