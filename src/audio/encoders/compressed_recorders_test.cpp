#include "audio/encoders/build_encoder.h"
#include "audio/encoders/mp3_recorder.h"
#include "audio/encoders/opus_recorder.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/file_size_limit.h"
#include "tests/support/test_media.h"

namespace tavrin::audio::encoders {
namespace {

namespace fs = std::filesystem;
using graph::RecordingFormat;
using pipeline::file_reader::testing::run_program;
using pipeline::file_reader::testing::TempDir;

constexpr std::uint32_t RATE = 48000;

RecordingFormat flac_format(graph::FlacBitDepth depth, graph::FlacCompression compression) {
  return {RecordingFormat::Flac{depth, compression}};
}
RecordingFormat mp3_format(std::uint32_t kbps) { return {RecordingFormat::Mp3{kbps}}; }
RecordingFormat opus_format(std::uint32_t bitrate, graph::OpusApplication application = graph::OpusApplication::Audio) {
  return {RecordingFormat::Opus{bitrate, application}};
}

// Channel c carries a sine of 440 × (c + 1) Hz at `amplitude`.
std::vector<float> sines(std::size_t frames, std::uint16_t channels, double amplitude) {
  std::vector<float> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::uint16_t c = 0; c < channels; ++c)
      out[f * channels + c] = static_cast<float>(
          amplitude * std::sin(2.0 * std::numbers::pi * 440.0 * (c + 1) * static_cast<double>(f) / RATE));
  return out;
}

struct Decoded {
  int channels = 0;
  int rate = 0;
  std::vector<double> samples;
  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / static_cast<std::size_t>(channels); }
};

Decoded decode(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  if (f == nullptr) return {};
  Decoded d{info.channels, info.samplerate, {}};
  std::vector<double> chunk(4096 * static_cast<std::size_t>(info.channels));
  for (;;) {
    const sf_count_t got = sf_readf_double(f, chunk.data(), 4096);
    if (got <= 0) break;
    d.samples.insert(d.samples.end(), chunk.begin(), chunk.begin() + got * info.channels);
  }
  sf_close(f);
  return d;
}

double rms(const Decoded& d, int channel, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t f = from; f < to; ++f) {
    const double v = d.samples[f * static_cast<std::size_t>(d.channels) + static_cast<std::size_t>(channel)];
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(to - from));
}

std::vector<std::uint8_t> bytes_of(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Records `samples` in blocks of 1024 frames, as the recorder worker does.
void record(const std::string& path, std::uint16_t channels, const RecordingFormat& format,
            const std::vector<float>& samples) {
  auto rec = build_encoder(path, RATE, channels, format);
  ASSERT_TRUE(rec) << rec.error().display();
  const std::size_t block = 1024 * channels;
  for (std::size_t at = 0; at < samples.size(); at += block) {
    const std::size_t n = std::min(block, samples.size() - at);
    ASSERT_TRUE((*rec)->write_interleaved({samples.data() + at, n}));
    if (at % (block * 94) == 0) {
      ASSERT_TRUE((*rec)->flush());
    }
  }
  const auto fin = (*rec)->finalize();
  ASSERT_TRUE(fin) << fin.error().display();
}

struct Page {
  bool bos;
  bool eos;
  int packets;
  std::int64_t granule;
  std::uint32_t serial;
  std::vector<unsigned char> first_packet;
};

// Every page of an Ogg file, read with libogg; `trailing` receives bytes that form no page.
std::vector<Page> ogg_pages(const std::string& path, std::size_t* trailing = nullptr) {
  const auto data = bytes_of(path);
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(data.size()));
  std::copy(data.begin(), data.end(), buffer);
  ogg_sync_wrote(&sync, static_cast<long>(data.size()));
  std::vector<Page> pages;
  ogg_page page;
  ogg_stream_state stream;
  std::size_t consumed = 0;
  while (ogg_sync_pageout(&sync, &page) == 1) {
    consumed += static_cast<std::size_t>(page.header_len + page.body_len);
    if (pages.empty()) ogg_stream_init(&stream, ogg_page_serialno(&page));
    ogg_stream_pagein(&stream, &page);
    ogg_packet packet;
    Page p{ogg_page_bos(&page) != 0, ogg_page_eos(&page) != 0, ogg_page_packets(&page), ogg_page_granulepos(&page),
           static_cast<std::uint32_t>(ogg_page_serialno(&page)), {}};
    if (ogg_stream_packetout(&stream, &packet) == 1) p.first_packet.assign(packet.packet, packet.packet + packet.bytes);
    pages.push_back(std::move(p));
  }
  if (!pages.empty()) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  if (trailing) *trailing = data.size() - consumed;
  return pages;
}

class CompressedRecorders : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.file(name); }
  TempDir dir_;
};

TEST_F(CompressedRecorders, EveryFormatDepthAndWidthDecodesBack) {
  struct Case {
    std::string file;
    RecordingFormat format;
    std::uint16_t channels;
    std::size_t length_slack;  // frames the decoded length may differ by
    double level_db;           // allowed level error
  };
  using D = graph::FlacBitDepth;
  using C = graph::FlacCompression;
  std::vector<Case> cases;
  const C presets[] = {C::Fast, C::Default, C::Best};
  for (std::uint16_t ch = 1; ch <= 8; ++ch) {
    cases.push_back({fmt::format("i16-{}.flac", ch), flac_format(D::I16, presets[ch % 3]), ch, 0, 0.01});
    cases.push_back({fmt::format("i24-{}.flac", ch), flac_format(D::I24, presets[(ch + 1) % 3]), ch, 0, 0.01});
  }
  for (std::uint16_t ch = 1; ch <= 2; ++ch) {
    cases.push_back({fmt::format("{}.mp3", ch), mp3_format(192), ch, 1152, 0.5});
    cases.push_back({fmt::format("{}.opus", ch), opus_format(128000), ch, 0, 0.5});
  }
  const double amplitude = 0.5;  // −6 dBFS
  const std::size_t frames = RATE + 777;  // not a whole number of blocks, packets or FLAC blocks
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto in = sines(frames, c.channels, amplitude);
    ASSERT_NO_FATAL_FAILURE(record(path(c.file), c.channels, c.format, in));
    const Decoded out = decode(path(c.file));
    ASSERT_EQ(out.channels, c.channels);
    EXPECT_EQ(out.rate, static_cast<int>(RATE));
    const auto length = static_cast<std::ptrdiff_t>(out.frames());
    EXPECT_LE(std::abs(length - static_cast<std::ptrdiff_t>(frames)), static_cast<std::ptrdiff_t>(c.length_slack))
        << out.frames();
    // Away from the edges every channel keeps its level.
    const std::size_t from = 4096;
    const std::size_t to = std::min<std::size_t>(out.frames(), frames) - 4096;
    for (int ch = 0; ch < c.channels; ++ch) {
      const double db = 20.0 * std::log10(rms(out, ch, from, to) / (amplitude / std::sqrt(2.0)));
      EXPECT_NEAR(db, 0.0, c.level_db) << "channel " << ch;
    }
    if (c.length_slack == 0 && c.file.ends_with(".flac")) {
      // Lossless: every sample within the dither of one step.
      const double step = c.file.starts_with("i16") ? 1.0 / 32768 : 1.0 / 8388608;
      for (std::size_t i = 0; i < in.size(); ++i)
        ASSERT_NEAR(out.samples[i], static_cast<double>(in[i]), 2.5 * step) << i;
      EXPECT_EQ(run_program({"flac", "-t", "-s", path(c.file)}), 0);
    }
    if (c.file.ends_with(".opus")) {
      EXPECT_EQ(run_program({"opusinfo", path(c.file)}), 0);
    }
  }
}

// A trailing partial frame is dropped, never carried into the next frame: with the left channel
// playing and the right one silent, a stray sample at the end of every call would show up on the
// wrong channel (and, for FLAC, shift the dither sequence).
TEST_F(CompressedRecorders, TrailingPartialFramesAreDropped) {
  struct Case {
    std::string file;
    RecordingFormat format;
    bool exact_length;
  };
  const Case cases[] = {
      {"odd.flac", flac_format(graph::FlacBitDepth::I16, graph::FlacCompression::Default), true},
      {"odd.opus", opus_format(128000), true},
      {"odd.mp3", mp3_format(192), false},
  };
  const std::size_t calls = 60;
  const std::size_t frames = 1023;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto rec = build_encoder(path(c.file), RATE, 2, c.format);
    ASSERT_TRUE(rec);
    std::vector<float> block(2 * frames + 1);
    std::size_t frame = 0;
    for (std::size_t k = 0; k < calls; ++k) {
      for (std::size_t f = 0; f < frames; ++f, ++frame) {
        block[2 * f] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(frame) / RATE));
        block[2 * f + 1] = 0.0f;
      }
      block.back() = 0.9f;  // the stray sample
      ASSERT_TRUE((*rec)->write_interleaved(block));
    }
    ASSERT_TRUE((*rec)->finalize());
    const Decoded out = decode(path(c.file));
    if (c.exact_length) {
      EXPECT_EQ(out.frames(), calls * frames);
    }
    const std::size_t to = std::min(out.frames(), calls * frames) - 2048;
    EXPECT_NEAR(20.0 * std::log10(rms(out, 0, 2048, to) / (0.5 / std::sqrt(2.0))), 0.0, 0.5);
    EXPECT_LT(rms(out, 1, 2048, to), 0.01) << "nothing leaks onto the silent channel";
  }
}

// RFC 7845 pages: the head and tags alone at granule 0, one packet per page, one serial, and a
// last page whose granule is pre-skip + the frames received, so nothing recorded is cut off.
TEST_F(CompressedRecorders, OggOpusPagesAndTheEndOfStream) {
  using A = graph::OpusApplication;
  struct Case {
    std::size_t frames;
    A application;
    std::vector<std::int64_t> audio_granules;  // pre-skip 312, or 120 for low delay
  };
  const Case cases[] = {
      {1000, A::Audio, {960, 1312}},                 // 40 frames left: one padded packet covers them and the pre-skip
      {960 * 3, A::Audio, {960, 1920, 2880, 3192}},  // nothing left: one packet of silence for the pre-skip
      {960 + 700, A::Voip, {960, 1920, 1972}},       // 700 + 312 > 960: two packets after the last full one
      {1000, A::LowDelay, {960, 1120}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    const std::string file = path(fmt::format("{}-{}.opus", c.frames, static_cast<int>(c.application)));
    ASSERT_NO_FATAL_FAILURE(record(file, 1, opus_format(64000, c.application), sines(c.frames, 1, 0.5)));
    const auto pages = ogg_pages(file);
    ASSERT_EQ(pages.size(), 2 + c.audio_granules.size());
    const std::uint8_t pre_skip = c.application == A::LowDelay ? 120 : 0x38;
    const std::uint8_t pre_skip_high = c.application == A::LowDelay ? 0 : 0x01;
    const std::uint8_t head[19] = {'O',      'p',           'u',  's',  'H', 'e', 'a', 'd', 1, 1,
                                   pre_skip, pre_skip_high, 0x80, 0xBB, 0,   0,   0,   0,   0};
    EXPECT_EQ(pages[0].first_packet, std::vector<unsigned char>(std::begin(head), std::end(head)));
    const std::string tags = std::string("OpusTags") + std::string("\x06\0\0\0", 4) + "Tavrin" + std::string(4, '\0');
    EXPECT_EQ(pages[1].first_packet, std::vector<unsigned char>(tags.begin(), tags.end()));
    for (std::size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(pages[i].bos, i == 0);
      EXPECT_EQ(pages[i].eos, i + 1 == pages.size());
      EXPECT_EQ(pages[i].packets, 1);
      EXPECT_EQ(pages[i].serial, pages[0].serial);
      EXPECT_EQ(pages[i].granule, i < 2 ? 0 : c.audio_granules[i - 2]);
      if (i >= 2) {
        EXPECT_FALSE(pages[i].first_packet.empty());
      }
    }
    EXPECT_EQ(decode(file).frames(), c.frames);
    EXPECT_EQ(run_program({"opusinfo", file}), 0);
  }
}

// Finalize rewrites the stream information through the file's seek: the length and MD5 are
// known, and each preset has its block size.
TEST_F(CompressedRecorders, FlacStreamInfoAfterFinalize) {
  using C = graph::FlacCompression;
  const std::pair<C, unsigned> cases[] = {{C::Fast, 1152}, {C::Default, 4096}, {C::Best, 4096}};
  const std::size_t frames = 30000;
  for (auto [compression, blocksize] : cases) {
    SCOPED_TRACE(blocksize);
    const std::string file = path(fmt::format("info-{}.flac", static_cast<int>(compression)));
    ASSERT_NO_FATAL_FAILURE(record(file, 2, flac_format(graph::FlacBitDepth::I16, compression), sines(frames, 2, 0.5)));
    const auto b = bytes_of(file);
    ASSERT_GT(b.size(), 42u);
    ASSERT_EQ(std::string(b.begin(), b.begin() + 4), "fLaC");
    // STREAMINFO after its 4-byte block header: min and max block size, ..., 36-bit total samples, MD5.
    const std::uint8_t* info = b.data() + 8;
    EXPECT_EQ((info[0] << 8) | info[1], static_cast<int>(blocksize));
    EXPECT_EQ((info[2] << 8) | info[3], static_cast<int>(blocksize));
    const std::uint64_t total = (std::uint64_t{info[13] & 0x0Fu} << 32) | (std::uint64_t{info[14]} << 24) |
                                (std::uint64_t{info[15]} << 16) | (std::uint64_t{info[16]} << 8) | info[17];
    EXPECT_EQ(total, frames);
    EXPECT_NE(std::vector<std::uint8_t>(info + 18, info + 34), std::vector<std::uint8_t>(16, 0)) << "MD5 set";
  }
}

// A disk that fills under a FLAC recording and stays full: finalize still writes the length and
// MD5 of the frames that reached the file, so players know its length and can seek.
TEST_F(CompressedRecorders, FlacStreamInfoAfterTheDiskFills) {
  const std::string file = path("full.flac");
  auto rec = build_encoder(file, RATE, 2, flac_format(graph::FlacBitDepth::I24, graph::FlacCompression::Default));
  ASSERT_TRUE(rec);
  const auto in = sines(RATE * 3, 2, 0.5);
  {
    testing::FileSizeLimit cap(60000);
    bool failed = false;
    for (std::size_t at = 0; at < in.size() && !failed; at += 2048)
      failed = !(*rec)->write_interleaved({in.data() + at, std::min<std::size_t>(2048, in.size() - at)});
    ASSERT_TRUE(failed);
    (void)(*rec)->finalize();
  }
  const auto b = bytes_of(file);
  ASSERT_GT(b.size(), 42u);
  const std::uint8_t* info = b.data() + 8;
  const std::uint64_t total = (std::uint64_t{info[13] & 0x0Fu} << 32) | (std::uint64_t{info[14]} << 24) |
                              (std::uint64_t{info[15]} << 16) | (std::uint64_t{info[16]} << 8) | info[17];
  const Decoded out = decode(file);
  EXPECT_GT(out.frames(), 0u);
  EXPECT_EQ(total, out.frames());
  EXPECT_EQ(out.rate, static_cast<int>(RATE));
  EXPECT_NE(std::vector<std::uint8_t>(info + 18, info + 34), std::vector<std::uint8_t>(16, 0)) << "MD5 set";
  // The reference decoder checks the MD5 against the decoded samples.
  EXPECT_EQ(run_program({"flac", "-t", "-s", file}), 0);
}

TEST_F(CompressedRecorders, Mp3StartsWithItsInfoFrameAfterFinalize) {
  for (std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{2}}) {
    SCOPED_TRACE(channels);
    const std::string file = path(fmt::format("{}.mp3", channels));
    ASSERT_NO_FATAL_FAILURE(record(file, channels, mp3_format(128), sines(RATE * 2, channels, 0.5)));
    const auto b = bytes_of(file);
    ASSERT_GT(b.size(), 1000u);
    ASSERT_EQ(b[0], 0xFF);
    ASSERT_EQ(b[1] & 0xE0, 0xE0);
    // MPEG-1 layer III at 48 kHz, 128 kbit/s, no padding: 144 × 128000 / 48000 = 384 bytes.
    const std::size_t frame = 384;
    const std::string first(b.begin(), b.begin() + frame);
    const std::size_t info = first.find("Info");
    ASSERT_NE(info, std::string::npos);
    EXPECT_EQ(info, channels == 1 ? 4u + 17 : 4u + 32) << "right after the side information";
    EXPECT_NE(first.find("LAME", info), std::string::npos);
    // The tag frame has exactly the reserved frame's size: an audio frame follows at once.
    EXPECT_EQ(b[frame], 0xFF);
    EXPECT_EQ(b[frame + 1] & 0xE0, 0xE0);
  }
}

TEST(Mp3Bitrates, RoundUpToTheNextConstantRate) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 8},     {8, 8},     {9, 16},    {56, 64},
                                                           {200, 224}, {256, 256}, {257, 320}, {1000, 320}};
  for (auto [asked, set] : cases) EXPECT_EQ(mp3::cbr_bitrate(asked), set) << asked;
}

TEST(OpusBitrates, ClampToWhatOpusTakes) {
  const std::pair<std::uint32_t, std::int32_t> cases[] = {{0, 6000}, {6000, 6000}, {64000, 64000}, {600000, 510000}};
  for (auto [asked, set] : cases) EXPECT_EQ(opus::opus_bitrate(asked), set) << asked;
}

TEST_F(CompressedRecorders, RefusedPaths) {
  const std::string existing = path("taken.flac");
  { std::ofstream(existing) << "x"; }
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // a reader makes a plain open succeed
  ASSERT_GE(reader, 0);
  const auto flac = flac_format(graph::FlacBitDepth::I24, graph::FlacCompression::Default);
  struct Case {
    std::string path;
    RecordingFormat format;
    std::string text;
  };
  const Case cases[] = {
      {fifo, flac, "flac create " + fifo + ": not a regular file"},
      {fifo, mp3_format(192), "create " + fifo + ": not a regular file"},
      {fifo, opus_format(96000), "create " + fifo + ": not a regular file"},
      {"/dev/null", mp3_format(192), "create /dev/null: not a regular file"},
      {path("no/dir.opus"), opus_format(96000),
       "create " + path("no/dir.opus") + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    const auto built = build_encoder(c.path, RATE, 2, c.format);
    ASSERT_FALSE(built) << c.path;
    EXPECT_EQ(built.error(), error::AppError::stream(c.text));
  }
  char byte = 0;
  EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing may reach the pipe";
  ::close(reader);

  // An existing file is replaced, as every format does: validation has let it through only
  // because the node allows overwriting.
  auto replacing = build_encoder(existing, RATE, 2, flac);
  ASSERT_TRUE(replacing) << replacing.error().display();
  ASSERT_TRUE((*replacing)->write_interleaved(sines(RATE / 10, 2, 0.5)));
  ASSERT_TRUE((*replacing)->finalize());
  EXPECT_EQ(run_program({"flac", "-t", "-s", existing}), 0);
}

// A write cut short by the file size cap leaves whole pages (or FLAC frames) only, and what
// finalize writes afterwards follows on without a torn or repeated unit.
TEST_F(CompressedRecorders, PartialWriteLeavesWholeUnits) {
  const auto in = sines(RATE * 3, 2, 0.5);
  struct Case {
    std::string file;
    RecordingFormat format;
  };
  const Case cases[] = {
      {"cut.opus", opus_format(128000)},
      {"cut.flac", flac_format(graph::FlacBitDepth::I16, graph::FlacCompression::Fast)},
      {"cut.mp3", mp3_format(320)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto rec = build_encoder(path(c.file), RATE, 2, c.format);
    ASSERT_TRUE(rec);
    std::optional<testing::FileSizeLimit> cap;
    cap.emplace(40000);
    bool failed = false;
    for (std::size_t at = 0; at < in.size() && !failed; at += 2048)
      failed = !(*rec)->write_interleaved({in.data() + at, std::min<std::size_t>(2048, in.size() - at)});
    ASSERT_TRUE(failed);
    EXPECT_LE(fs::file_size(path(c.file)), 40000u);
    cap.reset();
    (void)(*rec)->finalize();
    if (c.file.ends_with(".opus")) {
      std::size_t trailing = 1;
      const auto pages = ogg_pages(path(c.file), &trailing);
      EXPECT_EQ(trailing, 0u) << "no torn page";
      ASSERT_GE(pages.size(), 3u);
      EXPECT_TRUE(pages.back().eos);
      for (std::size_t i = 3; i < pages.size(); ++i) EXPECT_GT(pages[i].granule, pages[i - 1].granule) << i;
      EXPECT_EQ(run_program({"opusinfo", path(c.file)}), 0);
    } else if (c.file.ends_with(".flac")) {
      // The frames that reached the file decode cleanly.
      EXPECT_EQ(run_program({"flac", "-t", "-s", path(c.file)}), 0);
    } else {
      const Decoded out = decode(path(c.file));
      EXPECT_GT(out.frames(), 0u);
    }
  }
}

}  // namespace
}  // namespace tavrin::audio::encoders
