/*
 * Runs build_encoder() against a temporary directory and judges it by what ends up on disk.
 * Refused requests must return the exact error and leave no file, while accepted ones are
 * finalised and read back to see which format was written. The uncompressed formats are recognised
 * by header size and bit depth, the compressed ones by their first bytes. AAC appears only among
 * the refusals.
 */
#include "audio/encoders/build_encoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/temp_dir.h"

namespace tavrin::audio::encoders {
namespace {

namespace fs = std::filesystem;
using error::AppError;
using graph::RecordingFormat;

// Supplies paths inside a temporary directory owned by the fixture. GoogleTest makes a new fixture
// object for each test, so tests do not share its members.
class BuildEncoder : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.file(name); }

  tavrin::testing::TempDir dir_;
};

const RecordingFormat WAV_F32{RecordingFormat::Wav{graph::WavBitDepth::F32}};
const RecordingFormat WAV_I24{RecordingFormat::Wav{graph::WavBitDepth::I24}};
const RecordingFormat AIFF_I16{RecordingFormat::Aiff{graph::AiffBitDepth::I16}};
const RecordingFormat AAC{RecordingFormat::Aac{128000}};
// Here the bitrate is in kbit/s, unlike the 96000 given for Opus below.
const RecordingFormat MP3{RecordingFormat::Mp3{192}};
const RecordingFormat FLAC{RecordingFormat::Flac{graph::FlacBitDepth::I24, graph::FlacCompression::Default}};
const RecordingFormat OPUS{RecordingFormat::Opus{96000, graph::OpusApplication::Audio}};

TEST_F(BuildEncoder, RefusesWhatThisPlatformCannotRecord) {
  struct Case {
    const char* name;
    RecordingFormat format;
    std::uint16_t channels;
    AppError error;
  };
  // The width cases ask for one channel more than the limit, so an off-by-one in the comparison
  // would show. AAC appears twice: 49 channels must give the channel error, and 2 channels pass
  // that check and reach the platform refusal.
  const Case cases[] = {
      {"no channels", WAV_F32, 0, AppError::validation("0 channels requested; this format allows 1..512")},
      {"wav too wide", WAV_F32, 513, AppError::validation("513 channels requested; this format allows 1..512")},
      {"mp3 too wide", MP3, 3, AppError::validation("3 channels requested; this format allows 1..2")},
      {"flac too wide", FLAC, 9, AppError::validation("9 channels requested; this format allows 1..8")},
      {"aac too wide: channels first", AAC, 49,
       AppError::validation("49 channels requested; this format allows 1..48")},
      {"aac", AAC, 2, AppError::stream("AAC recording is macOS-only")},
      {"opus too wide", OPUS, 3, AppError::validation("3 channels requested; this format allows 1..2")},
  };
  for (const Case& c : cases) {
    const auto built = build_encoder(path("refused.wav"), 48000, c.channels, c.format);
    ASSERT_FALSE(built.has_value()) << c.name;
    // Compares the whole error, so a right message of the wrong kind fails as well.
    EXPECT_EQ(built.error(), c.error) << c.name;
    // The cases share one file name, so a file left behind by one would also fail those after it.
    EXPECT_FALSE(fs::exists(path("refused.wav"))) << c.name;
  }
}

TEST_F(BuildEncoder, MakesTheRecorderOfTheKindWithItsDepth) {
  struct Case {
    const char* file;
    RecordingFormat format;
    std::uint16_t channels;
    std::size_t header_size;
    // Offset of the byte holding the bit depth. WAV is little-endian, so the low byte of its field
    // comes first, at 34; the big-endian AIFF field occupies 26 and 27, so the low byte is at 27.
    std::size_t bits_at;
    std::uint8_t bits;
  };
  const Case cases[] = {
      {"f32.wav", WAV_F32, 2, 58, 34, 32},
      {"i24.wav", WAV_I24, 512, 44, 34, 24},
      {"i16.aiff", AIFF_I16, 1, 54, 27, 16},
  };
  for (const Case& c : cases) {
    auto built = build_encoder(path(c.file), 44100, c.channels, c.format);
    ASSERT_TRUE(built.has_value()) << c.file << ": " << built.error().display();
    // Finalising without writing a sample leaves the header alone in the file, which is why the
    // file size can be compared with the header size.
    ASSERT_TRUE((*built)->finalize().has_value()) << c.file;
    std::ifstream in(path(c.file), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // An assertion rather than an expectation, because a shorter file would make the index below
    // run out of range.
    ASSERT_EQ(bytes.size(), c.header_size) << c.file;
    EXPECT_EQ(bytes[c.bits_at], c.bits) << c.file;
  }
}

TEST_F(BuildEncoder, MakesTheCompressedRecorders) {
  struct Case {
    const char* file;
    RecordingFormat format;
    std::uint16_t channels;
    // Expected first bytes of the file. For MP3 this is a single 0xFF, the start of a frame's sync
    // pattern; FLAC and Ogg have four-letter markers.
    std::string magic;
  };
  const Case cases[] = {
      {"a.flac", FLAC, 8, "fLaC"},
      {"a.mp3", MP3, 1, "\xFF"},
      {"a.opus", OPUS, 2, "OggS"},
  };
  for (const Case& c : cases) {
    auto built = build_encoder(path(c.file), 48000, c.channels, c.format);
    ASSERT_TRUE(built.has_value()) << c.file << ": " << built.error().display();
    // 4096 frames for the case's channel count. The span counts samples, not frames, so the frame
    // count is multiplied by the channels.
    ASSERT_TRUE((*built)->write_interleaved(std::vector<float>(c.channels * 4096, 0.125f)).has_value()) << c.file;
    ASSERT_TRUE((*built)->finalize().has_value()) << c.file;
    std::ifstream in(path(c.file), std::ios::binary);
    // Pre-filled with zero bytes, so a file that is empty or too short compares unequal instead of
    // matching by accident.
    std::string start(c.magic.size(), '\0');
    in.read(start.data(), static_cast<std::streamsize>(start.size()));
    EXPECT_EQ(start, c.magic) << c.file;
  }
}

TEST_F(BuildEncoder, PassesTheRecordersOwnErrorsOn) {
  // The parent directory does not exist, so the format check passes and the failure comes from the
  // recorder opening its file.
  const std::string missing = path("no-such-dir/out.wav");
  const auto built = build_encoder(missing, 48000, 2, WAV_F32);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), AppError::Kind::Stream);
  // Compares a prefix only, so text the recorder adds after the system's message does not matter.
  EXPECT_TRUE(built.error().text().starts_with(fmt::format("create {}: No such file or directory", missing)))
      << built.error().text();
}

}  // namespace
}  // namespace tavrin::audio::encoders
