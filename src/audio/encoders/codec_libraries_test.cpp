// libFLAC, LAME, libopus and libogg come with the first recorder that needs them, not with the
// program: a WAV recording loads none of them.

#include "audio/encoders/build_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/mapped_library.h"
#include "tests/support/temp_dir.h"

namespace tavrin::audio::encoders {
namespace {

using graph::RecordingFormat;
using tavrin::testing::library_mapped;

TEST(CodecLibraries, EachLoadedByTheFirstRecorderThatNeedsItAndNotBefore) {
  struct Case {
    const char* file;
    RecordingFormat format;
    std::vector<std::string> loads;
  };
  const Case cases[] = {
      {"a.wav", RecordingFormat{RecordingFormat::Wav{graph::WavBitDepth::F32}}, {}},
      {"a.mp3", RecordingFormat{RecordingFormat::Mp3{192}}, {"libmp3lame.so"}},
      {"a.opus",
       RecordingFormat{RecordingFormat::Opus{96000, graph::OpusApplication::Audio}},
       {"libopus.so", "libogg.so"}},
      // Last: libFLAC may need libogg itself (for Ogg FLAC).
      {"a.flac",
       RecordingFormat{RecordingFormat::Flac{graph::FlacBitDepth::I24, graph::FlacCompression::Default}},
       {"libFLAC.so"}},
  };
  tavrin::testing::TempDir dir;
  std::vector<std::string> not_yet = {"libmp3lame.so", "libopus.so", "libogg.so", "libFLAC.so"};
  for (const Case& c : cases) {
    for (const std::string& library : not_yet) EXPECT_FALSE(library_mapped(library)) << library << " before " << c.file;
    auto built = build_encoder(dir.file(c.file), 48000, 2, c.format);
    ASSERT_TRUE(built.has_value()) << c.file << ": " << built.error().display();
    for (const std::string& library : c.loads) {
      EXPECT_TRUE(library_mapped(library)) << library << " after " << c.file;
      std::erase(not_yet, library);
    }
  }
}

}  // namespace
}  // namespace tavrin::audio::encoders
