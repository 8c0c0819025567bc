// libavformat, libavcodec and libavutil come with the first media file opened, not with the program.

#include "audio/pipeline/file_reader/opened_decoder.h"
#include "tests/support/mapped_library.h"
#include "tests/support/test_media.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::audio::ffmpeg {
namespace {

// The first checks need a process in which nothing has yet called into the libraries: an earlier
// test that opened media would already have them mapped.
TEST(FfmpegLibraries, LoadedByTheFirstFileOpenedAndNotBefore) {
  EXPECT_FALSE(tavrin::testing::library_mapped("libavformat.so"));
  EXPECT_FALSE(tavrin::testing::library_mapped("libavcodec.so"));
  EXPECT_FALSE(tavrin::testing::library_mapped("libavutil.so"));

  pipeline::file_reader::testing::TempDir dir;
  const std::string path = dir.file("tone.wav");
  // Two interleaved channels of 4800 frames make 9600 floats, and the decoder below must count
  // frames, so it reports 4800.
  const std::vector<float> samples(2 * 4800, 0.25f);
  pipeline::file_reader::testing::write_f32_wav(path, 48000, 2, samples);
  auto opened = pipeline::file_reader::open_decoder(path);
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->sample_rate(), 48000u);
  EXPECT_EQ(opened->total_frames(), 4800u);

  EXPECT_TRUE(tavrin::testing::library_mapped("libavformat.so"));
  EXPECT_TRUE(tavrin::testing::library_mapped("libavcodec.so"));
  EXPECT_TRUE(tavrin::testing::library_mapped("libavutil.so"));
}

}  // namespace
}  // namespace tavrin::audio::ffmpeg
