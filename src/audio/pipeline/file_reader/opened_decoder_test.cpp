/*
 * Checks decoding, seeking, channel and extension handling and sample conversion. The decoder
 * tests write short signals of known shape to a temporary directory, mostly through the ffmpeg
 * program, open them with open_decoder and compare what next returns with the signal. The
 * remaining tests call the helpers directly on values built by hand. Signals are chosen so that a
 * wrong channel or a wrong position shows in the sample values themselves.
 */
#include "audio/pipeline/file_reader/opened_decoder.h"

#include "audio/pipeline/file_reader/file_reader.h"

#include "audio/pipeline/file_reader/sample_convert.h"
#include "tests/support/test_media.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <limits>
#include <numeric>

namespace tavrin::audio::pipeline::file_reader {
namespace {

using testing::TempDir;

// Decodes the whole file into interleaved samples of the track's channel count.
std::vector<float> decode_all(OpenedDecoder& dec) {
  std::vector<float> all, scratch, mapped;
  for (;;) {
    auto step = dec.next(scratch);
    EXPECT_TRUE(step.has_value()) << (step ? "" : step.error().display());
    // An error ends the loop as well, after the expectation above has recorded it; the samples
    // gathered so far are still returned.
    if (!step || step->kind == DecodeStep::Kind::End) break;
    if (step->kind == DecodeStep::Kind::Skipped) continue;
    // A block carries its own channel count, which may differ from the track's. Mapping each one
    // keeps a single stride through the whole result.
    map_channels(scratch, step->channels, dec.channels(), mapped);
    all.insert(all.end(), mapped.begin(), mapped.end());
  }
  return all;
}

// Root mean square of one channel, read by stepping a whole frame at a time from that channel's
// first sample. For {1, 0, 1, 0} with 2 channels, channel 0 gives 1 and channel 1 gives 0. Empty
// input gives 0 instead of dividing by zero.
double rms(const std::vector<float>& s, std::size_t channels, std::size_t channel) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = channel; i < s.size(); i += channels, ++n) sum += double(s[i]) * double(s[i]);
  return n ? std::sqrt(sum / double(n)) : 0.0;
}

struct FormatCase {
  const char* name;
  const char* file;
  std::vector<std::string> args;
  std::uint32_t rate;
  std::uint32_t channels;
  double slack_frames;  // how far decoded and stated lengths may stray from one second
};

// One second of a 110 Hz sine (low enough for an LFE channel) at amplitude 0.5 on every channel.
std::string sine_source(std::uint32_t rate, std::uint32_t channels) {
  std::string exprs;
  // aevalsrc takes one expression per channel, separated by a bar, so the bar goes before each one
  // but the first.
  for (std::uint32_t c = 0; c < channels; ++c) exprs += (c ? "|" : "") + std::string("0.5*sin(2*PI*110*t)");
  // Any count other than 1 or 2 is given the 5.1 layout, so a case may only use 1, 2 or 6
  // channels.
  const char* layout = channels == 1 ? "mono" : channels == 2 ? "stereo" : "5.1";
  return "aevalsrc=" + exprs + ":s=" + std::to_string(rate) + ":d=1:c=" + layout;
}

// Each FormatCase runs as a test of its own, named after its name field.
class FormatTest : public ::testing::TestWithParam<FormatCase> {};

// Every container and codec we accept opens with its own rate and channel count and decodes
// to the signal that went in.
TEST_P(FormatTest, DecodesWholeFile) {
  const FormatCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file(c.file);
  ASSERT_TRUE(testing::ffmpeg_make(path, sine_source(c.rate, c.channels), c.args)) << c.name;
  auto dec = open_decoder(path);
  ASSERT_TRUE(dec.has_value()) << dec.error().display();
  EXPECT_EQ(dec->sample_rate(), c.rate);
  EXPECT_EQ(dec->channels(), c.channels);
  const auto samples = decode_all(*dec);
  // The source lasts one second, so the expected frame count equals the sample rate. A slack of 0
  // demands the exact length.
  EXPECT_NEAR(double(samples.size()) / c.channels, c.rate, c.slack_frames);
  // A total of 0 means the file states no length, which leaves nothing to compare.
  if (dec->total_frames() != 0) {
    EXPECT_NEAR(double(dec->total_frames()), c.rate, c.slack_frames);
  }
  for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
    // A sine of amplitude 0.5 has an RMS of 0.5/√2, about 0.354. Checking each channel by itself
    // catches one that came out silent or wrongly scaled.
    EXPECT_NEAR(rms(samples, c.channels, ch), 0.5 / std::sqrt(2.0), 0.02) << "channel " << ch;
  }
}

// Lossy codecs pad to whole codec frames; CAF states ALAC's length in whole packets.
INSTANTIATE_TEST_SUITE_P(
    Containers, FormatTest,
    ::testing::Values(FormatCase{"wav_s16", "a.wav", {}, 44100, 2, 0},
                      FormatCase{"wav_mono_u8", "m.wav", {"-c:a", "pcm_u8"}, 22050, 1, 0},
                      FormatCase{"wav_adpcm", "i.wav", {"-c:a", "adpcm_ima_wav"}, 44100, 2, 2048},
                      FormatCase{"aiff", "a.aiff", {}, 48000, 2, 0},
                      FormatCase{"flac", "a.flac", {}, 48000, 2, 0},
                      FormatCase{"flac_5_1", "s.flac", {}, 48000, 6, 0},
                      FormatCase{"mp3", "a.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 44100, 2, 2304},
                      FormatCase{"mp3_mono", "m.mp3", {"-c:a", "libmp3lame"}, 32000, 1, 2304},
                      FormatCase{"ogg_vorbis", "a.ogg", {"-c:a", "libvorbis"}, 44100, 2, 2048},
                      FormatCase{"m4a_aac", "a.m4a", {"-c:a", "aac"}, 48000, 2, 2048},
                      FormatCase{"m4a_aac_5_1", "s.m4a", {"-c:a", "aac"}, 48000, 6, 2048},
                      FormatCase{"adts_aac", "a.aac", {"-c:a", "aac"}, 44100, 2, 2048},
                      FormatCase{"caf_alac", "a.caf", {"-c:a", "alac"}, 44100, 2, 4096},
                      FormatCase{"caf_pcm", "p.caf", {"-c:a", "pcm_s24le"}, 96000, 1, 0},
                      FormatCase{"mka_flac", "a.mka", {"-c:a", "flac"}, 48000, 2, 0}),
    [](const ::testing::TestParamInfo<FormatCase>& param) { return std::string(param.param.name); });

// Six channels of distinct constant levels come out in the file's order.
TEST(DecoderTest, SurroundChannelsKeepTheirOrder) {
  TempDir dir;
  const std::string path = dir.file("51.flac");
  ASSERT_TRUE(testing::ffmpeg_make(path, "aevalsrc=0.1|0.2|0.3|0.4|0.5|0.6:s=48000:d=0.2:c=5.1", {"-c:a", "flac"}));
  auto dec = open_decoder(path);
  ASSERT_TRUE(dec.has_value()) << dec.error().display();
  ASSERT_EQ(dec->channels(), 6u);
  const auto s = decode_all(*dec);
  // 0.2 s at 48000 Hz is 9600 frames of six samples.
  ASSERT_EQ(s.size(), 9600u * 6);
  // Looks at frame 100, samples 600 to 605. Channel c must hold 0.1 × (c + 1), so two swapped
  // channels would be off by at least 0.1.
  for (std::size_t c = 0; c < 6; ++c) EXPECT_NEAR(s[6 * 100 + c], 0.1f * float(c + 1), 1e-4f) << c;
}

// A seek lands on exactly the requested frame, also inside a compressed frame.
TEST(DecoderTest, SeekIsSampleAccurate) {
  TempDir dir;
  std::vector<float> ramp(48000 * 2);
  // Each sample tells its own frame: i / 2 is the frame number, and the right channel is the left
  // one negated. Frame 30000 holds 0.625 and -0.625.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i / 2) / 48000.0f * (i % 2 ? -1.0f : 1.0f);
  const std::string wav = dir.file("ramp.wav");
  testing::write_f32_wav(wav, 48000, 2, ramp);
  const std::string flac = dir.file("ramp.flac");
  // 16-bit samples would be too coarse here: their step of about 3.1e-5 is larger than the ramp's
  // step of about 2.1e-5 per frame.
  ASSERT_EQ(testing::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav, "-c:a", "flac",
                                  "-sample_fmt", "s32", flac}),
            0);
  for (const std::string& path : {wav, flac}) {
    auto dec = open_decoder(path);
    ASSERT_TRUE(dec.has_value()) << dec.error().display();
    EXPECT_EQ(dec->total_frames(), 48000u);
    // Covers a jump forward, two jumps back, the very first frame and the last one.
    for (std::uint64_t target : {30000u, 12345u, 0u, 47999u}) {
      const double t = double(target) / 48000.0;
      const auto secs = static_cast<std::int64_t>(t);
      // Rounded, not truncated, to the nearest nanosecond. All targets lie within the first
      // second, so secs is 0; frame 12345 becomes 257187500 ns.
      const auto nanos = static_cast<std::uint32_t>(std::llround((t - double(secs)) * 1e9));
      ASSERT_EQ(dec->seek_to(secs, nanos), 0);
      // Has to follow each seek, or the decoder could still hand out frames from the old position.
      dec->reset();
      std::vector<float> scratch;
      auto step = dec->next(scratch);
      ASSERT_TRUE(step && step->kind == DecodeStep::Kind::Block) << path;
      // Neighbouring frames differ by about 2.1e-5, ten times the tolerance, so landing even one
      // frame off fails.
      EXPECT_NEAR(scratch[0], float(target) / 48000.0f, 2e-6f) << path << " frame " << target;
      EXPECT_NEAR(scratch[1], -float(target) / 48000.0f, 2e-6f) << path << " frame " << target;
    }
  }
}

// A file of unknown length takes any requested frame unclamped: the largest ones must neither
// overflow on the way to the demuxer nor play the file from its start.
TEST(DecoderTest, HugeSeeksLandPastTheEnd) {
  TempDir dir;
  const std::string wav = dir.file("tone.wav");
  ASSERT_TRUE(testing::ffmpeg_make(wav, "sine=sample_rate=44100:duration=0.5", {}));
  const std::string mp3 = dir.file("tone.mp3");
  ASSERT_TRUE(testing::ffmpeg_make(mp3, "sine=sample_rate=44100:duration=0.5", {"-c:a", "libmp3lame"}));
  const std::string flac = dir.file("tone.flac");
  ASSERT_TRUE(testing::ffmpeg_make(flac, "sine=sample_rate=96000:duration=0.5", {}));
  // Even the smallest, 10^15 frames, is about 2.3e10 seconds at 44100 Hz, far beyond
  // MAX_SEEK_SECONDS (about 1.07e9).
  const std::uint64_t frames[] = {(std::uint64_t{1} << 63) - 1, std::uint64_t{1} << 62, 1'000'000'000'000'000u};
  for (const std::string& path : {wav, mp3, flac}) {
    auto dec = open_decoder(path);
    ASSERT_TRUE(dec.has_value()) << dec.error().display();
    for (const std::uint64_t frame : frames) {
      do_seek(*dec, frame);
      std::vector<float> scratch;
      auto step = dec->next(scratch);
      ASSERT_TRUE(step.has_value()) << path;
      // End and Skipped are both acceptable. A Block would mean that audio from inside the file
      // was played for a position past its end.
      EXPECT_NE(step->kind, DecodeStep::Kind::Block) << path << " frame " << frame << " gave " << step->frames;
    }
    // Out-of-range parts straight to the decoder are clamped too.
    if (dec->seek_to(std::numeric_limits<std::int64_t>::max(), 4'000'000'000u) == 0) {
      // Reached only when the seek succeeds; a demuxer may also refuse such a position, and that
      // passes.
      std::vector<float> scratch;
      auto step = dec->next(scratch);
      ASSERT_TRUE(step.has_value()) << path;
      EXPECT_NE(step->kind, DecodeStep::Kind::Block) << path;
    }
  }
}

TEST(MediaFileTest, ChannelCountOfEachKindOfDescription) {
  AVChannelLayout none{};  // no description at all
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  AVChannelLayout surround = AV_CHANNEL_LAYOUT_5POINT1;
  AVChannelLayout discrete{};
  av_channel_layout_default(&discrete, 3);
  // Keeps the count of 3 but takes away the channel names, so the count alone must decide.
  discrete.order = AV_CHANNEL_ORDER_UNSPEC;
  AVChannelLayout named_nothing{};
  // Unlike the all-zero layout, which counts as stereo, this one has an order but no channels, and
  // its count of 0 is raised to 1.
  named_nothing.order = AV_CHANNEL_ORDER_NATIVE;
  AVChannelLayout ambisonic{};
  ambisonic.order = AV_CHANNEL_ORDER_AMBISONIC;
  // Ambisonics of order n has (n + 1)² channels, hence 9.
  ambisonic.nb_channels = 9;  // order 2
  const std::pair<const AVChannelLayout*, std::uint32_t> cases[] = {
      {&none, 2}, {&mono, 1}, {&surround, 6}, {&discrete, 3}, {&named_nothing, 1}, {&ambisonic, 9},
  };
  for (const auto& [layout, want] : cases) EXPECT_EQ(channel_count(*layout), want) << want;
}

TEST(MediaFileTest, ExtensionHint) {
  // Letter case is kept, and a dot in a directory name does not count. The last two paths are not
  // valid UTF-8: ff and fe never occur in it, and ed a0 80 encodes a surrogate.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/music/take.FLAC", "FLAC"}, {"take.tar.gz", "gz"},     {"/music/.hidden", ""},
      {"/music.d/take", ""},        {"take.", ""},             {"take.m\xc3\xa4", "m\xc3\xa4"},
      {"take.\xff\xfe", ""},        {"take.\xed\xa0\x80", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(extension_hint(path), want) << path;
}

// Decoded buffers of either layout and any sample format become interleaved floats.
TEST(SampleConvertTest, InterleavesPlanarAndScalesIntegers) {
  AVFrame* f = av_frame_alloc();
  // Format, sample count and layout must be set before av_frame_get_buffer, which sizes the planes
  // from them.
  f->format = AV_SAMPLE_FMT_S16P;
  f->nb_samples = 2;
  av_channel_layout_default(&f->ch_layout, 2);
  ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
  // In a planar format each extended_data entry holds one channel.
  auto* l = reinterpret_cast<std::int16_t*>(f->extended_data[0]);
  auto* r = reinterpret_cast<std::int16_t*>(f->extended_data[1]);
  l[0] = -32768;
  l[1] = 16384;
  r[0] = 0;
  r[1] = 32767;
  std::vector<float> out;
  EXPECT_EQ(interleave_f32(*f, out), 2u);
  // Left and right alternate: -32768 gives exactly -1 and 16384 gives 0.5, while 32767 stays just
  // below 1. Powers of two divide exactly, so plain equality works.
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}));
  av_frame_free(&f);
}

TEST(SampleConvertTest, MapsChannelCounts) {
  struct Case {
    std::vector<float> src;
    std::size_t from, to;
    std::vector<float> want;
  };
  // Values are only copied or zeroed, so they compare exactly. In the last case the frames (1, 2,
  // 3) and (4, 5, 6) each lose their third channel.
  const Case cases[] = {
      {{1, 2, 3, 4}, 2, 1, {1, 3}},              // surplus decoded channels dropped
      {{1, 2}, 1, 2, {1, 0, 2, 0}},              // missing channels silent
      {{1, 2, 3, 4, 5, 6}, 3, 3, {1, 2, 3, 4, 5, 6}},
      {{1, 2, 3, 4, 5, 6}, 3, 2, {1, 2, 4, 5}},
  };
  for (const auto& c : cases) {
    std::vector<float> out;
    map_channels(c.src, c.from, c.to, out);
    EXPECT_EQ(out, c.want) << c.from << "->" << c.to;
  }
}

}  // namespace
}  // namespace tavrin::audio::pipeline::file_reader
