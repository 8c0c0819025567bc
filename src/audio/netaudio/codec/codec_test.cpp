/*
 * Checks the packet header, the encoder, the decoder and the two codecs together, through their
 * public calls. Expected values are mostly exact bytes, sample values and lengths; the Opus round
 * trip is judged by measuring the tone that comes out. The encode helper gathers the payloads of
 * one push, and sine supplies a signal that Opus can code well. The last test also captures log
 * lines to see how often failures are reported.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "audio/netaudio/codec/channel_decoder.h"
#include "audio/netaudio/codec/channel_encoder.h"
#include "audio/netaudio/codec/packet.h"
#include "logs/capture.h"

namespace tavrin::audio::netaudio::codec {
namespace {

using graph::NetCodec;
using Bytes = std::vector<std::uint8_t>;

constexpr int OPUS_AUDIO = 2049;

// Copies each payload inside the sink, because the encoder reuses its buffer for the next frame.
std::vector<Bytes> encode(ChannelEncoder& enc, std::span<const float> samples) {
  std::vector<Bytes> out;
  enc.push(samples, [&](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  return out;
}

std::vector<float> sine(std::size_t n, double hz, double amplitude) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / NET_RATE));
  return s;
}

TEST(Packet, HeaderBytesAndSequenceWrap) {
  // 258 is 0x0102, so its two bytes differ and a swapped order would show.
  std::uint16_t seq = 258;
  const Bytes payload = {0xaa, 0xbb};
  EXPECT_EQ(assemble_packet(NetCodec::Opus, 1, seq, payload), (Bytes{0x02, 0x01, 0x01, 0x02, 0xaa, 0xbb}));
  EXPECT_EQ(seq, 259);
  seq = 65535;
  EXPECT_EQ(assemble_packet(NetCodec::PcmI16, 7, seq, {}), (Bytes{0x01, 0x07, 0xff, 0xff}));
  EXPECT_EQ(seq, 0);

  const Bytes packet = {0x00, 0x03, 0x12, 0x34, 0x01};
  const auto parsed = parse_packet(packet);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->header.format, NetCodec::PcmF32);
  EXPECT_EQ(parsed->header.channel, 3);
  EXPECT_EQ(parsed->header.sequence, 0x1234);
  EXPECT_EQ(parsed->payload.size(), 1u);
  // Three bytes are shorter than a header and format 3 is unknown, while a bare header is a valid
  // packet with an empty payload.
  EXPECT_FALSE(parse_packet(Bytes{0x00, 0x01, 0x02}).has_value());
  EXPECT_FALSE(parse_packet(Bytes{0x03, 0x00, 0x00, 0x00}).has_value());
  EXPECT_TRUE(parse_packet(Bytes{0x02, 0x00, 0x00, 0x00}).has_value());
}

TEST(ChannelEncoder, CutsWholeFramesAndKeepsTheRest) {
  ChannelEncoder f32(NetCodec::PcmF32, 0, OPUS_AUDIO);
  // 299 samples are one short of a frame; the single sample pushed next completes it, and 300
  // samples of 4 bytes make 1200.
  EXPECT_TRUE(encode(f32, std::vector<float>(299, 0.5f)).empty());
  const auto one = encode(f32, std::vector<float>(1, 0.5f));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 1200u);
  EXPECT_EQ(f32.pending(), 0u);

  ChannelEncoder opus(NetCodec::Opus, 64000, OPUS_AUDIO);
  ASSERT_TRUE(opus.has_opus());
  // 2400 samples are two frames of 960 with 480 left over.
  EXPECT_EQ(encode(opus, sine(2400, 440, 0.3)).size(), 2u);
  EXPECT_EQ(opus.pending(), 480u);

  // An application libopus refuses: frames are consumed, nothing is sent.
  ChannelEncoder broken(NetCodec::Opus, 64000, 12345);
  EXPECT_FALSE(broken.has_opus());
  EXPECT_TRUE(encode(broken, sine(2000, 440, 0.3)).empty());
  // Two frames of the 2000 samples are consumed even without an encoder, which leaves 80.
  EXPECT_LT(broken.pending(), OPUS_FRAME);
}

TEST(ChannelEncoder, PcmI16Values) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // 0.99999 × 32767 is about 32766.67, so 32766 shows that the value is truncated and not rounded.
  const Case cases[] = {{1.0f, 32767},   {2.0f, 32767},
                        {-1.0f, -32767}, {-std::numeric_limits<float>::infinity(), -32767},
                        {0.99999f, 32766}, {std::numeric_limits<float>::quiet_NaN(), 0},
                        {0.0f, 0}};
  for (const Case& c : cases) EXPECT_EQ(pcm_i16_of(c.in), c.out) << c.in;

  ChannelEncoder enc(NetCodec::PcmI16, 0, OPUS_AUDIO);
  std::vector<float> frame(600, 0.0f);
  frame[0] = 1.0f;
  frame[1] = -1.0f;
  const auto packets = encode(enc, frame);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].size(), 1200u);
  // 32767 is 0x7fff and -32767 is 0x8001, each stored low byte first.
  EXPECT_EQ((Bytes(packets[0].begin(), packets[0].begin() + 4)), (Bytes{0xff, 0x7f, 0x01, 0x80}));
}

TEST(ChannelDecoder, PcmPayloadsAndTheirSilence) {
  ChannelDecoder dec;
  std::vector<float> out;
  // The second sample is -32768. As 32767 must give exactly 1.0, this one lands just below -1.0,
  // and the odd fifth byte is ignored.
  dec.decode(NetCodec::PcmI16, Bytes{0xff, 0x7f, 0x00, 0x80, 0x11}, out);  // 5 bytes: 2 samples
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_LT(out[1], -1.0f);
  EXPECT_EQ(dec.last_frame_len(), 2u);

  struct Case {
    NetCodec format;
    std::size_t zeros;
  };
  for (const Case c : {Case{NetCodec::PcmF32, 300}, Case{NetCodec::PcmI16, 600}}) {
    ChannelDecoder fresh;
    std::vector<float> silence;
    // With nothing decoded yet, the fill takes the format's own frame length, and it does not
    // count as a decoded frame.
    fresh.decode(c.format, {}, silence);
    EXPECT_EQ(silence, std::vector<float>(c.zeros, 0.0f));
    EXPECT_EQ(fresh.last_frame_len(), 0u);
  }
  out.clear();
  // The length remembered from the two i16 samples wins over the 300 of the format asked for here.
  dec.decode(NetCodec::PcmF32, {}, out);  // after a decoded frame: that frame's length
  EXPECT_EQ(out.size(), 2u);

  // Samples that are not finite, or absurdly loud, never reach the graph as they came; float audio
  // above full scale does, unclipped.
  Bytes f32;
  for (float v : {1.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e38f, -1e38f,
                  -0.25f, -8.0f, 999.0f}) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) f32.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  f32.push_back(0x42);  // a trailing partial sample is ignored
  out.clear();
  dec.decode(NetCodec::PcmF32, f32, out);
  EXPECT_EQ(out, (std::vector<float>{1.5f, 0.0f, 0.0f, 1000.0f, -1000.0f, -0.25f, -8.0f, 999.0f}));
}

TEST(ChannelDecoder, ConcealmentLengths) {
  ChannelDecoder pcm;
  std::vector<float> out;
  // 1200 zero bytes are 300 f32 samples, so three missing packets come to 900.
  pcm.decode(NetCodec::PcmF32, Bytes(1200, 0), out);
  out.clear();
  pcm.conceal_packets(NetCodec::PcmF32, 3, out);
  EXPECT_EQ(out, std::vector<float>(900, 0.0f));
  out.clear();
  pcm.conceal_packets(NetCodec::PcmF32, 0, out);
  EXPECT_TRUE(out.empty());

  ChannelDecoder fresh;
  // `out` is known to be empty here, so the 1200 samples are all fill: two i16 frames of 600.
  fresh.conceal_packets(NetCodec::PcmI16, 2, out);
  EXPECT_EQ(out.size(), 1200u);

  ChannelDecoder opus;
  ASSERT_TRUE(opus.has_opus());
  out.clear();
  // Unlike an empty PCM payload, this one sets last_frame_len, since concealment by libopus counts
  // as a frame.
  opus.decode(NetCodec::Opus, {}, out);  // header only: libopus concealment
  EXPECT_EQ(out.size(), 960u);
  EXPECT_EQ(opus.last_frame_len(), 960u);
  out.clear();
  opus.conceal_packets(NetCodec::Opus, 2, out);
  EXPECT_EQ(out.size(), 1920u);
}

TEST(ChannelCodec, OpusRoundTripKeepsTheTone) {
  ChannelEncoder enc(NetCodec::Opus, 96000, OPUS_AUDIO);
  ChannelDecoder dec;
  // 48000 samples are exactly 50 Opus frames, so no tail stays in the encoder and the output has
  // the same length.
  const auto tone = sine(48000, 1000, 0.5);
  std::vector<float> out;
  for (const Bytes& p : encode(enc, tone)) dec.decode(NetCodec::Opus, p, out);
  ASSERT_EQ(out.size(), 48000u);
  // Goertzel-style fit at 1 kHz over the second half (past the codec's delay).
  double s = 0, c = 0, energy = 0;
  // At 48 samples a cycle, the 24000 samples hold 500 whole cycles. The sine and cosine sums
  // therefore do not mix, and their hypotenuse gives the amplitude whatever phase the codec delay
  // causes.
  for (std::size_t i = 24000; i < out.size(); ++i) {
    const double w = 2 * std::numbers::pi * 1000 * static_cast<double>(i) / NET_RATE;
    const double y = out[i];
    s += y * std::sin(w);
    c += y * std::cos(w);
    energy += y * y;
  }
  const double n = 24000;
  const double amplitude = 2 * std::hypot(s, c) / n;
  EXPECT_NEAR(amplitude, 0.5, 0.5 * 0.06);  // within about 0.5 dB
  const double tone_power = amplitude * amplitude / 2;
  // Mean energy less the tone's power is the noise. The floor of 1e-12 keeps the division and
  // logarithm valid if rounding makes that difference zero or negative.
  EXPECT_GT(10 * std::log10(tone_power / std::max(1e-12, energy / n - tone_power)), 25.0);
}

TEST(ChannelDecoder, AFloodOfBadOpusIsSilenceAndOneWarning) {
  logs::Capture capture;
  ChannelDecoder dec;
  ChannelDecoder other;
  // Frame-count code 3 announcing no frames: never a valid packet.
  const Bytes garbage{0x03, 0x00};
  std::vector<float> out;
  for (int i = 0; i < 1000; ++i) dec.decode(NetCodec::Opus, garbage, out);
  other.decode(NetCodec::Opus, garbage, out);
  // Each failed decode still adds 960 zeros, 1000 from the first decoder and one from the second.
  EXPECT_EQ(out, std::vector<float>(1001 * OPUS_FRAME, 0.0f));
  std::size_t warnings = 0;
  for (const auto& line : capture.lines()) warnings += line.message.starts_with("opus decode failed");
  // The second decoder's warning appears although the first is being held back, so the limit
  // belongs to each decoder.
  EXPECT_EQ(warnings, 2u);  // one per channel
}

}  // namespace
}  // namespace tavrin::audio::netaudio::codec
