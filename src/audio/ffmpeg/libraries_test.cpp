// libavformat, libavcodec and libavutil come with the first media file opened, not with the program.

#include "audio/pipeline/file_reader/opened_decoder.h"
#include "tests/support/test_media.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace tavrin::audio::ffmpeg {
namespace {

bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/" + library) != std::string::npos) return true;
  }
  return false;
}

TEST(FfmpegLibraries, LoadedByTheFirstFileOpenedAndNotBefore) {
  EXPECT_FALSE(mapped("libavformat.so"));
  EXPECT_FALSE(mapped("libavcodec.so"));
  EXPECT_FALSE(mapped("libavutil.so"));

  pipeline::file_reader::testing::TempDir dir;
  const std::string path = dir.file("tone.wav");
  const std::vector<float> samples(2 * 4800, 0.25f);
  pipeline::file_reader::testing::write_f32_wav(path, 48000, 2, samples);
  auto opened = pipeline::file_reader::open_decoder(path);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->sample_rate(), 48000u);
  EXPECT_EQ(opened->total_frames(), 4800u);

  EXPECT_TRUE(mapped("libavformat.so"));
  EXPECT_TRUE(mapped("libavcodec.so"));
  EXPECT_TRUE(mapped("libavutil.so"));
}

}  // namespace
}  // namespace tavrin::audio::ffmpeg
