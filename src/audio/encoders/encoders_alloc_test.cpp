// No recorder allocates per write_interleaved once it has seen calls of that size: the
// conversion, packet and output buffers are kept between calls, and the codec libraries (counted
// here too, through malloc) work in place once their buffers have grown to the largest frame.

#include <gtest/gtest.h>

#include <cmath>

#include "audio/encoders/build_encoder.h"
#include "tests/support/counting_scope.h"
#include "tests/support/test_media.h"

namespace tavrin::audio::encoders {
namespace {

using graph::RecordingFormat;

TEST(RecorderAllocations, NonePerWriteAfterTheFirstCallOfASize) {
  struct Case {
    const char* file;
    RecordingFormat format;
    std::uint16_t channels;
  };
  using D = graph::FlacBitDepth;
  using C = graph::FlacCompression;
  const Case cases[] = {
      {"a.wav", {RecordingFormat::Wav{graph::WavBitDepth::I24}}, 2},
      {"a.aiff", {RecordingFormat::Aiff{graph::AiffBitDepth::I16}}, 2},
      {"fast.flac", {RecordingFormat::Flac{D::I16, C::Fast}}, 2},
      {"best.flac", {RecordingFormat::Flac{D::I24, C::Best}}, 8},
      {"mono.mp3", {RecordingFormat::Mp3{128}}, 1},
      {"stereo.mp3", {RecordingFormat::Mp3{320}}, 2},
      {"mono.opus", {RecordingFormat::Opus{64000, graph::OpusApplication::Voip}}, 1},
      {"stereo.opus", {RecordingFormat::Opus{128000, graph::OpusApplication::Audio}}, 2},
  };
  pipeline::file_reader::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto rec = build_encoder(dir.file(c.file), 48000, c.channels, c.format);
    ASSERT_TRUE(rec);
    std::vector<float> block(1024 * std::size_t{c.channels});
    std::size_t frame = 0;
    auto fill = [&] {
      for (std::size_t i = 0; i < block.size(); ++i, ++frame)
        block[i] = 0.5f * std::sin(0.05f * static_cast<float>(frame / c.channels));
    };
    // Full-scale noise first: libFLAC's bit writer grows once to the largest frame it has to
    // hold, and noise makes the largest (verbatim-sized) frames.
    std::uint32_t noise = 1;
    for (int warm = 0; warm < 12; ++warm) {
      for (float& v : block) {
        noise = noise * 1664525u + 1013904223u;
        v = static_cast<float>(noise >> 8) / 8388608.0f - 1.0f;
      }
      ASSERT_TRUE((*rec)->write_interleaved(block));
    }
    std::uint64_t allocations = 0;
    for (int k = 0; k < 300; ++k) {
      fill();
      testing::CountingScope counted;
      ASSERT_TRUE((*rec)->write_interleaved(block));
      allocations += counted.allocations();
    }
    EXPECT_EQ(allocations, 0u);
    ASSERT_TRUE((*rec)->finalize());
  }
}

}  // namespace
}  // namespace tavrin::audio::encoders
