#include "audio/encoders/aiff_recorder.h"
#include "audio/encoders/pcm_writer.h"
#include "audio/encoders/wav_recorder.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace tavrin::audio::encoders {
namespace {

namespace fs = std::filesystem;
using aiff::AiffRecorder;
using aiff::AiffSampleFormat;
using wav::WavRecorder;
using wav::WavSampleFormat;

class PcmRecorders : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.file(name); }

  static std::vector<std::uint8_t> bytes(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static std::uint32_t le32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
  }
  static std::uint32_t be32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
  }
  // Decodes a file with libsndfile into interleaved floats scaled so that one integer step is 1.
  static std::vector<double> decode(const std::string& p, int* channels, double scale) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f) return {};
    std::vector<double> out(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_double(f, out.data(), info.frames);
    sf_close(f);
    for (auto& v : out) v /= scale;
    *channels = info.channels;
    return out;
  }

  tavrin::testing::TempDir dir_;
};

TEST_F(PcmRecorders, EmptyRecordingsAreValidFiles) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  auto w16 = WavRecorder::create(path("a.wav"), 48000, 2, WavSampleFormat::I16);
  auto wf = WavRecorder::create(path("b.wav"), 48000, 2, WavSampleFormat::F32);
  auto a24 = AiffRecorder::create(path("c.aiff"), 48000, 2, AiffSampleFormat::I24);
  ASSERT_TRUE(w16 && wf && a24);
  EXPECT_TRUE((*w16)->finalize());
  EXPECT_TRUE((*wf)->finalize());
  EXPECT_TRUE((*a24)->finalize());

  const auto a = bytes(path("a.wav"));
  ASSERT_EQ(a.size(), 44u);
  const std::uint8_t wav16[44] = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                  16, 0, 0, 0, 1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0,
                                  4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(a.begin(), a.end(), wav16));

  const auto b = bytes(path("b.wav"));
  ASSERT_EQ(b.size(), 58u);
  const std::uint8_t wavf[58] = {'R', 'I', 'F', 'F', 50, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                 18, 0, 0, 0, 3, 0, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xDC, 0x05, 0,
                                 8, 0, 32, 0, 0, 0, 'f', 'a', 'c', 't', 4, 0, 0, 0, 0, 0, 0, 0,
                                 'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(b.begin(), b.end(), wavf));

  const auto c = bytes(path("c.aiff"));
  ASSERT_EQ(c.size(), 54u);
  const std::uint8_t aiff24[54] = {'F', 'O', 'R', 'M', 0, 0, 0, 46, 'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M',
                                   0, 0, 0, 18, 0, 2, 0, 0, 0, 0, 0, 24, 0x40, 0x0E, 0xBB, 0x80, 0, 0,
                                   0, 0, 0, 0, 'S', 'S', 'N', 'D', 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(c.begin(), c.end(), aiff24));
}

TEST(ExtendedRate, KnownRates) {
  using A = std::array<std::uint8_t, 10>;
  EXPECT_EQ(aiff::extended_rate(48000), (A{0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(aiff::extended_rate(44100), (A{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(aiff::extended_rate(0), A{});
  EXPECT_EQ(aiff::extended_rate(1), (A{0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(PcmRecorders, WholeFramesOnlyAndSizesPatchedOnFlush) {
  auto rec = WavRecorder::create(path("w.wav"), 48000, 2, WavSampleFormat::F32);
  ASSERT_TRUE(rec);
  std::vector<float> block(1023, 0.25f);
  ASSERT_TRUE((*rec)->write_interleaved(block));
  ASSERT_TRUE((*rec)->flush());
  auto b = bytes(path("w.wav"));
  EXPECT_EQ(b.size(), 58u + 511 * 8);
  EXPECT_EQ(le32_at(b, 4), 50u + 511 * 8);
  EXPECT_EQ(le32_at(b, 46), 511u);
  EXPECT_EQ(le32_at(b, 54), 511u * 8);
  // Writing after a flush appends at the end, and the next flush patches again.
  ASSERT_TRUE((*rec)->write_interleaved(std::vector<float>(4, 0.5f)));
  ASSERT_TRUE((*rec)->finalize());
  b = bytes(path("w.wav"));
  EXPECT_EQ(le32_at(b, 46), 513u);
  EXPECT_EQ(b.size(), 58u + 513 * 8);

  auto a = AiffRecorder::create(path("a.aiff"), 44100, 3, AiffSampleFormat::I16);
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->write_interleaved(std::vector<float>(3 * 100 + 2, 0.1f)));
  ASSERT_TRUE((*a)->finalize());
  auto ab = bytes(path("a.aiff"));
  EXPECT_EQ(ab.size(), 54u + 100 * 3 * 2);
  EXPECT_EQ(be32_at(ab, 4), 46u + 600);
  EXPECT_EQ(be32_at(ab, 22), 100u);
  EXPECT_EQ(be32_at(ab, 42), 8u + 600);
}

// Past 4 GiB every size and count field holds 0xFFFFFFFF, the sizes clamped after their addition;
// a data size that fits beside a total size that does not keeps its own value. The frame counts are
// faked: the fields are those each flush writes, laid over the header the file starts with.
TEST_F(PcmRecorders, SizeFieldsPast4GiBAreClamped) {
  constexpr std::uint64_t GIB4 = 1ull << 32;
  constexpr std::uint32_t FULL = 0xFFFFFFFFu;
  auto laid = [](std::vector<std::uint8_t> header, const SizeFields& fields) {
    for (const SizeField& f : fields.list())
      std::copy(f.bytes.begin(), f.bytes.end(), header.begin() + static_cast<std::ptrdiff_t>(f.offset));
    return header;
  };

  struct WavCase {
    WavSampleFormat format;
    std::uint16_t channels;
    std::uint64_t frames;
    std::uint32_t riff, fact, data;
  };
  for (const WavCase& c : {
           WavCase{WavSampleFormat::F32, 2, GIB4 + 5, FULL, FULL, FULL},
           WavCase{WavSampleFormat::F32, 1, GIB4 / 4, FULL, 1u << 30, FULL},  // 4 GiB of data exactly
           WavCase{WavSampleFormat::I16, 1, 0x7FFFFFF8, FULL, 0, 0xFFFFFFF0},
           WavCase{WavSampleFormat::I24, 2, GIB4 + 1, FULL, 0, FULL},
           WavCase{WavSampleFormat::I16, 1, 0x7FFFFFED, 0xFFFFFFFE, 0, 0xFFFFFFDA},  // all fit
       }) {
    SCOPED_TRACE(::testing::Message() << "wav frames " << c.frames);
    const auto h =
        laid(wav::wav_header(48000, c.channels, c.format), wav::wav_size_fields(c.frames, c.channels, c.format));
    const bool is_float = c.format == WavSampleFormat::F32;
    ASSERT_EQ(h.size(), is_float ? 58u : 44u);
    EXPECT_EQ(le32_at(h, 4), c.riff);
    if (is_float) {
      EXPECT_EQ(le32_at(h, 46), c.fact);
    }
    EXPECT_EQ(le32_at(h, is_float ? 54 : 40), c.data);
    EXPECT_EQ(std::string(h.begin() + (is_float ? 50 : 36), h.begin() + (is_float ? 54 : 40)), "data");
  }

  struct AiffCase {
    AiffSampleFormat format;
    std::uint16_t channels;
    std::uint64_t frames;
    std::uint32_t form, num_frames, ssnd;
  };
  for (const AiffCase& c : {
           AiffCase{AiffSampleFormat::I24, 2, GIB4 + 7, FULL, FULL, FULL},
           AiffCase{AiffSampleFormat::I16, 1, 0x7FFFFFF8, FULL, 0x7FFFFFF8, 0xFFFFFFF8},
           AiffCase{AiffSampleFormat::I16, 1, 0x7FFFFFE8, 0xFFFFFFFE, 0x7FFFFFE8, 0xFFFFFFD8},  // all fit
       }) {
    SCOPED_TRACE(::testing::Message() << "aiff frames " << c.frames);
    const auto h =
        laid(aiff::aiff_header(48000, c.channels, c.format), aiff::aiff_size_fields(c.frames, c.channels, c.format));
    ASSERT_EQ(h.size(), 54u);
    EXPECT_EQ(be32_at(h, 4), c.form);
    EXPECT_EQ(be32_at(h, 22), c.num_frames);
    EXPECT_EQ(be32_at(h, 42), c.ssnd);
  }
}

TEST_F(PcmRecorders, SamplesDecodeBack) {
  // A ramp through the full range plus out-of-range and NaN samples.
  std::vector<float> in;
  for (int i = 0; i < 4000; ++i) in.push_back(std::sin(static_cast<float>(i) * 0.01f) * 0.9f);
  in.insert(in.end(), {1.5f, -1.5f, std::nanf(""), 0.0f});
  struct Case {
    const char* file;
    bool aiff;
    int format;
    double scale;  // one integer step
  };
  const Case cases[] = {
      {"f.wav", false, static_cast<int>(WavSampleFormat::F32), 1.0},
      {"i24.wav", false, static_cast<int>(WavSampleFormat::I24), 1.0 / 8388608.0},
      {"i16.wav", false, static_cast<int>(WavSampleFormat::I16), 1.0 / 32768.0},
      {"i24.aiff", true, static_cast<int>(AiffSampleFormat::I24), 1.0 / 8388608.0},
      {"i16.aiff", true, static_cast<int>(AiffSampleFormat::I16), 1.0 / 32768.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto rec = c.aiff ? AiffRecorder::create(path(c.file), 48000, 2, static_cast<AiffSampleFormat>(c.format))
                      : WavRecorder::create(path(c.file), 48000, 2, static_cast<WavSampleFormat>(c.format));
    ASSERT_TRUE(rec);
    ASSERT_TRUE((*rec)->write_interleaved(in));
    ASSERT_TRUE((*rec)->finalize());
    int channels = 0;
    auto out = decode(path(c.file), &channels, c.scale);
    ASSERT_EQ(channels, 2);
    ASSERT_EQ(out.size(), in.size());
    const std::size_t n = in.size();
    if (c.scale == 1.0) {
      for (std::size_t i = 0; i + 4 < n; ++i) ASSERT_EQ(out[i], static_cast<double>(in[i])) << i;
      EXPECT_EQ(out[n - 4], 1.5);
      EXPECT_EQ(out[n - 3], -1.5);
      EXPECT_TRUE(std::isnan(out[n - 2]));
      continue;
    }
    const double full = c.scale == 1.0 / 8388608.0 ? 8388607.0 : 32767.0;
    // Dither ±1, rounding ±0.5, and the single-precision step of sample × scale (up to 1 near
    // 24-bit full scale).
    const double tolerance = full > 40000 ? 2.5 : 1.51;
    for (std::size_t i = 0; i + 4 < n; ++i) ASSERT_NEAR(out[i], static_cast<double>(in[i]) * full, tolerance) << i;
    EXPECT_EQ(out[n - 4], full);
    EXPECT_EQ(out[n - 3], -full - 1);
    EXPECT_EQ(out[n - 2], 0.0);  // NaN
    EXPECT_LE(std::abs(out[n - 1]), 1.0);
  }
}

TEST_F(PcmRecorders, SilenceDithersWithinOneStepAndFilesAreRepeatable) {
  std::vector<float> silence(48000 * 2, 0.0f);
  for (const char* name : {"s1.wav", "s2.wav"}) {
    auto rec = WavRecorder::create(path(name), 48000, 2, WavSampleFormat::I16);
    ASSERT_TRUE(rec);
    ASSERT_TRUE((*rec)->write_interleaved(silence));
    ASSERT_TRUE((*rec)->finalize());
  }
  EXPECT_EQ(bytes(path("s1.wav")), bytes(path("s2.wav")));
  int channels = 0;
  auto out = decode(path("s1.wav"), &channels, 1.0 / 32768.0);
  bool saw_nonzero = false;
  for (double v : out) {
    ASSERT_TRUE(v == -1.0 || v == 0.0 || v == 1.0) << v;
    saw_nonzero |= v != 0.0;
  }
  EXPECT_TRUE(saw_nonzero);
}

// The block conversion the FLAC recorder uses gives what the per-sample one gives, dither
// sequence included, over halves, clipping, NaN and infinities, in calls of uneven lengths.
TEST(DitheredIntegers, MatchTheSampleBySampleConversion) {
  std::vector<float> in;
  for (int i = -70000; i <= 70000; ++i) in.push_back(static_cast<float>(i) / 65534.0f);  // x.5 steps at 16 bits
  for (const float v : {1.0f, -1.0f, 1.5f, -1.5f, 0.0f, -0.0f, 1e-9f, std::nanf(""), INFINITY, -INFINITY,
                        0.49999997f / 32767.0f, 2.5f / 8388607.0f, -2.5f / 8388607.0f})
    in.push_back(v);
  for (const PcmLayout layout : {PcmLayout::I16Le, PcmLayout::I24Le, PcmLayout::I16Be, PcmLayout::I24Be}) {
    Dither one_by_one, in_blocks;
    std::vector<std::int32_t> expected, got(in.size());
    for (const float v : in) expected.push_back(dithered_integer(v, layout, one_by_one));
    for (std::size_t at = 0, step = 1; at < in.size(); at += step, step = step * 3 % 1000 + 1) {
      const std::size_t count = std::min(step, in.size() - at);
      dithered_integers(std::span(in).subspan(at, count), std::span(got).subspan(at, count), layout, in_blocks);
    }
    EXPECT_EQ(got, expected) << static_cast<int>(layout);
    EXPECT_EQ(in_blocks.next(), one_by_one.next()) << "the generators end in the same state";
  }
}

TEST_F(PcmRecorders, ExistingFileIsTruncated) {
  { std::ofstream(path("x.wav")) << std::string(100000, 'z'); }
  auto rec = WavRecorder::create(path("x.wav"), 48000, 1, WavSampleFormat::I24);
  ASSERT_TRUE(rec);
  ASSERT_TRUE((*rec)->finalize());
  EXPECT_EQ(fs::file_size(path("x.wav")), 44u);
}

TEST_F(PcmRecorders, Failures) {
  auto missing = WavRecorder::create(path("no/such/dir.wav"), 48000, 2, WavSampleFormat::I16);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "audio stream error: create " + path("no/such/dir.wav") + ": No such file or directory (os error 2)");

  // Only regular files are recorded into: a device at the path is refused at creation.
  auto full = AiffRecorder::create("/dev/full", 48000, 2, AiffSampleFormat::I16);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "create /dev/full: not a regular file");

  // A capped file size makes the write that fills the buffer fail; that write counts nothing.
  auto wav_full = WavRecorder::create(path("capped.wav"), 48000, 2, WavSampleFormat::I16);
  ASSERT_TRUE(wav_full);
  testing::FileSizeLimit cap(1000);
  auto w = (*wav_full)->write_interleaved(std::vector<float>(2 * 4096, 0.0f));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "write wav: File too large (os error 27)");
  // Nothing of the failed call stays behind: finalize makes a valid empty file.
  auto fin = (*wav_full)->finalize();
  ASSERT_TRUE(fin) << fin.error().text();
  EXPECT_EQ(fs::file_size(path("capped.wav")), 44u);

  // The header itself cut short: a flush fails and keeps failing while the cap holds.
  auto aiff_capped = AiffRecorder::create(path("capped.aiff"), 48000, 2, AiffSampleFormat::I16);
  ASSERT_TRUE(aiff_capped);
  cap.set(20);
  auto flushed = (*aiff_capped)->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().text(), "flush aiff: File too large (os error 27)");
  cap.lift();
  ASSERT_TRUE((*aiff_capped)->finalize());
  EXPECT_EQ(fs::file_size(path("capped.aiff")), 54u);
}

// A named pipe at the path must neither block the recorder in open() nor be written into,
// whether or not anything reads at its other end.
TEST_F(PcmRecorders, NamedPipeIsRefusedWithoutBlocking) {
  const std::string fifo = path("pipe.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool reader_open : {false, true}) {
    SCOPED_TRACE(reader_open ? "with a reader" : "without a reader");
    const int reader = reader_open ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    auto wav = WavRecorder::create(fifo, 48000, 2, WavSampleFormat::I16);
    auto aiff = AiffRecorder::create(fifo, 48000, 2, AiffSampleFormat::I24);
    ASSERT_FALSE(wav);
    ASSERT_FALSE(aiff);
    EXPECT_EQ(wav.error().text(), "create " + fifo + ": not a regular file");
    EXPECT_EQ(aiff.error().text(), "create " + fifo + ": not a regular file");
    if (reader >= 0) {
      char byte = 0;
      EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing may reach the pipe";
      ::close(reader);
    }
  }
}

// A write cut short and then refused (the file size cap) must leave neither a torn frame nor
// bytes that a later flush writes a second time.
TEST_F(PcmRecorders, PartialWriteKeepsWholeFramesAndNeverWritesTwice) {
  struct Case {
    const char* file;
    bool aiff;
    std::size_t header;
    std::size_t frame;  // bytes, stereo
    double scale;       // one integer step
  };
  const Case cases[] = {
      {"f32.wav", false, 58, 8, 1.0},
      {"i24.aiff", true, 54, 6, 1.0 / 8388608.0},
  };
  std::vector<float> first(2 * 1000);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
  const std::vector<float> second(2 * 400, 0.25f);
  for (const Case& c : cases) {
    for (bool lift_before_finalize : {true, false}) {
      SCOPED_TRACE(fmt::format("{} {}", c.file, lift_before_finalize ? "cap lifted" : "cap kept"));
      auto rec = c.aiff ? AiffRecorder::create(path(c.file), 48000, 2, AiffSampleFormat::I24)
                        : WavRecorder::create(path(c.file), 48000, 2, WavSampleFormat::F32);
      ASSERT_TRUE(rec);
      // The 1000 frames stay in the 8192-byte buffer; the next call overflows it.
      ASSERT_TRUE((*rec)->write_interleaved(first));
      const std::size_t cap_at = c.header + 600 * c.frame + 3;  // mid-frame
      testing::FileSizeLimit cap(cap_at);
      ASSERT_FALSE((*rec)->write_interleaved(second));
      EXPECT_EQ(fs::file_size(path(c.file)), c.header + 600 * c.frame) << "cut back to the last whole frame";
      if (lift_before_finalize) cap.lift();
      const auto fin = (*rec)->finalize();
      cap.lift();
      const std::size_t size = fs::file_size(path(c.file));
      // With the disk still full, the header is rewritten for the frames that reached the file.
      const std::size_t kept = lift_before_finalize ? 1000 : 600;
      if (lift_before_finalize) {
        ASSERT_TRUE(fin) << fin.error().text();
      } else {
        ASSERT_FALSE(fin);
      }
      // Exactly the frames of the successful call, each once, and a header that counts them.
      EXPECT_EQ(size, c.header + kept * c.frame);
      int channels = 0;
      const auto out = decode(path(c.file), &channels, c.scale);
      ASSERT_EQ(out.size(), 2 * kept);
      const double full = c.scale == 1.0 ? 1.0 : 8388607.0;
      for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], static_cast<double>(first[i]) * full, 2.5) << i;
    }
  }
}

}  // namespace
}  // namespace tavrin::audio::encoders
