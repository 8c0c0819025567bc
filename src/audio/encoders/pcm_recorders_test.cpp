#include "audio/encoders/aiff_recorder.h"
#include "audio/encoders/wav_recorder.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tavrin::audio::encoders {
namespace {

namespace fs = std::filesystem;
using aiff::AiffRecorder;
using aiff::AiffSampleFormat;
using wav::WavRecorder;
using wav::WavSampleFormat;

class PcmRecorders : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("tavrin-pcm-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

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

  fs::path dir_;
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

  // /dev/full accepts the open and refuses every write.
  auto full = AiffRecorder::create("/dev/full", 48000, 2, AiffSampleFormat::I16);
  ASSERT_TRUE(full);
  auto flushed = (*full)->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().text(), "flush aiff: No space left on device (os error 28)");
  // The write buffer fills after ~2000 frames; that write fails and counts nothing.
  auto wav_full = WavRecorder::create("/dev/full", 48000, 2, WavSampleFormat::I16);
  ASSERT_TRUE(wav_full);
  auto w = (*wav_full)->write_interleaved(std::vector<float>(2 * 4096, 0.0f));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "write wav: No space left on device (os error 28)");
  auto fin = (*wav_full)->finalize();
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().text(), "flush wav: No space left on device (os error 28)");
}

}  // namespace
}  // namespace tavrin::audio::encoders
