#include "audio/graph/valid_graph.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavrin::audio::graph {
namespace {

TEST(ValidGraphEquality, InputsCompareBySpecOnly) {
  const ValidInput a{"f", {InputSpec::AudioFile{"/a.wav"}}, 1.0f, true};
  const ValidInput b{"f", {InputSpec::AudioFile{"/a.wav"}}, 0.25f, false};
  EXPECT_EQ(a.spec, b.spec);
  EXPECT_NE(a.spec, (InputSpec{InputSpec::AudioFile{"/A.wav"}}));  // byte for byte, no path folding
  EXPECT_NE((InputSpec{InputSpec::Tts{"e", "en"}}), (InputSpec{InputSpec::Tts{"e", "en-us"}}));
  EXPECT_NE((InputSpec{InputSpec::WebRtc{"c", 1, OpusApplication::Audio}}),
            (InputSpec{InputSpec::WebRtc{"c", 1, OpusApplication::Voip}}));
  // Same payload, other variant.
  EXPECT_NE((InputSpec{InputSpec::Microphone{"x"}}), (InputSpec{InputSpec::AppAudio{"x"}}));
}

TEST(ValidGraphEquality, RecordingsCompareByPathChannelsAndFormat) {
  auto rec = [](RecordingFormat format, std::uint16_t channels = 2) {
    return OutputSpec{OutputSpec::FileRecording{"/r", format, channels}};
  };
  const RecordingFormat mp3{RecordingFormat::Mp3{192}};
  EXPECT_EQ(rec(mp3), rec(mp3));
  EXPECT_NE(rec(mp3), rec(mp3, 1));
  EXPECT_NE(rec(mp3), rec({RecordingFormat::Mp3{128}}));
  EXPECT_NE(rec({RecordingFormat::Flac{FlacBitDepth::I24, FlacCompression::Fast}}),
            rec({RecordingFormat::Flac{FlacBitDepth::I24, FlacCompression::Best}}));
  EXPECT_NE(rec({RecordingFormat::Wav{WavBitDepth::I16}}), rec({RecordingFormat::Aiff{AiffBitDepth::I16}}));
}

TEST(ValidGraphEquality, NetSenderComparesTheWholeAddress) {
  auto sender = [](SocketAddress target) {
    return OutputSpec{OutputSpec::NetSender{"n", target, 1, 1, NetCodec::Opus, OpusApplication::Audio}};
  };
  const SocketAddress v4{SocketAddress::Family::V4, {127, 0, 0, 1}, 9};
  SocketAddress other_port = v4;
  other_port.port = 10;
  SocketAddress v6 = v4;
  v6.family = SocketAddress::Family::V6;
  EXPECT_EQ(sender(v4), sender(v4));
  EXPECT_NE(sender(v4), sender(other_port));
  EXPECT_NE(sender(v4), sender(v6));
}

TEST(ValidGraphEquality, EffectFloatsCompareByIeee) {
  auto gain = [](float db, bool bypassed = false) { return EffectSpec{EffectSpec::Gain{{db, bypassed}}}; };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(gain(0.0f), gain(-0.0f));
  EXPECT_NE(gain(0.0f), gain(0.0f, true));
  EXPECT_NE(gain(nan), gain(nan));
  EXPECT_EQ((EffectSpec{EffectSpec::Spectrum{}}), (EffectSpec{EffectSpec::Spectrum{}}));
  EXPECT_NE((EffectSpec{EffectSpec::Spectrum{}}), (EffectSpec{EffectSpec::Waveform{}}));
  const EffectSpec::Plugin plugin{"p", "id", "/x.clap", plugins::PluginFormat::Clap, "s", false};
  EffectSpec::Plugin other_state = plugin;
  other_state.state = std::nullopt;
  EXPECT_NE((EffectSpec{plugin}), (EffectSpec{other_state}));
}

TEST(ValidGraph, VariantOrderFollowsNodeKinds) {
  EXPECT_EQ((EffectSpec{EffectSpec::LevelMeter{}}).variant.index(), 5u);
  EXPECT_EQ((EffectSpec{EffectSpec::Plugin{}}).variant.index(), 17u);
  EXPECT_LT(EdgeKind::Normal, EdgeKind::Sidechain);
  EXPECT_EQ(role_of(NodeKind::Spectrum), Role::Effect);
  EXPECT_EQ(role_of(NodeKind::NetSender), Role::Output);
  EXPECT_EQ(role_of(NodeKind::Tts), Role::Input);
}

}  // namespace
}  // namespace tavrin::audio::graph
