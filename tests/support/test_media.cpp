/*
 * Makes audio files for tests, reads float WAV files back and compares a recording with its
 * source. ffmpeg_make() leaves encoding to a child process, while write_f32_wav() writes the
 * header and samples itself, so the exact values are known. read_f32_wav() returns interleaved
 * samples in the form departure_from() takes.
 */
#include "tests/support/test_media.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "tests/support/child_process.h"

namespace tavrin::audio::pipeline::file_reader::testing {

int run_program(const std::vector<std::string>& argv) {
  // Media for a test takes ffmpeg or sox seconds at most, also on a loaded machine.
  return tavrin::testing::run_to_end(argv, std::chrono::minutes(2)).value_or(-1);
}

bool ffmpeg_make(const std::string& out, const std::string& source, const std::vector<std::string>& output_args) {
  // Order matters to ffmpeg: options placed after the input and before the output name apply to
  // the output. -y overwrites an existing file, and -nostdin keeps ffmpeg from reading the test's
  // input.
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                "-f",     "lavfi",    "-i",           source};
  argv.insert(argv.end(), output_args.begin(), output_args.end());
  argv.push_back(out);
  return run_program(argv) == 0;
}

namespace {
// WAV header numbers are little-endian, so the low byte goes first: 0x0102 is written as 02 01.
void put_u16(std::ofstream& f, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  f.write(b, 2);
}
void put_u32(std::ofstream& f, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((v >> (8 * i)) & 0xFF);
    f.write(&c, 1);
  }
}
}  // namespace

void write_f32_wav(const std::string& path, std::uint32_t rate, std::uint16_t channels, std::span<const float> samples) {
  std::ofstream f(path, std::ios::binary);
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 4);
  f.write("RIFF", 4);
  // The RIFF size counts everything after this field: 4 bytes of "WAVE", 24 of format chunk and 8
  // of data chunk header make 36. Two samples add 8 bytes, giving 44.
  put_u32(f, 36 + data_bytes);
  f.write("WAVEfmt ", 8);
  // Length of the format chunk's body, the six fields that follow.
  put_u32(f, 16);
  put_u16(f, 3);  // IEEE float
  put_u16(f, channels);
  put_u32(f, rate);
  // Bytes per second, then bytes per frame: 48000 Hz stereo gives 384000 and 8.
  put_u32(f, rate * channels * 4u);
  put_u16(f, static_cast<std::uint16_t>(channels * 4));
  put_u16(f, 32);
  f.write("data", 4);
  put_u32(f, data_bytes);
  f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data_bytes));
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::vector<float> read_f32_wav(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Skips "RIFF", the size and "WAVE" to reach the first chunk. The format chunk is passed over
  // unread, so the caller must know that the samples are 32-bit floats.
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (std::string_view(bytes.data() + at, 4) == "data") {
      // Limits the stated size to the bytes present, so a truncated file yields the whole samples
      // it has: 10 bytes left give 2.
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 4;
      std::vector<float> samples(n);
      std::memcpy(samples.data(), bytes.data() + at + 8, n * 4);
      return samples;
    }
    // Chunks are padded to an even length: a 5-byte body advances 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return {};
}

std::string departure_from(std::span<const float> recorded, std::span<const float> file, std::size_t channels,
                           std::size_t min_frames) {
  // Zero channels count as one, which keeps the divisions below valid.
  const std::size_t c = std::max<std::size_t>(channels, 1);
  // Index of the first frame whose first channel is not zero; the other channels are not looked
  // at. For pure silence it is the frame count.
  const auto first_sound = [c](std::span<const float> v) {
    std::size_t f = 0;
    while (c * f < v.size() && v[c * f] == 0.0f) ++f;
    return f;
  };
  const std::size_t at_file = first_sound(file);
  const std::size_t at_rec = first_sound(recorded);
  if (c * at_rec >= recorded.size()) return "no sound recorded";
  // Also keeps the unsigned subtraction below from wrapping.
  if (at_rec < at_file) return "sound before the file's first sound";
  // Sound at frame 10 of the recording and frame 3 of the file gives offset 7: recorded frame 7 is
  // compared with file frame 0. With 100 recorded and 90 file frames, min(93, 90) = 90 are
  // compared.
  const std::size_t offset = at_rec - at_file;
  const std::size_t frames = std::min(recorded.size() / c - offset, file.size() / c);
  if (frames < min_frames) return "only " + std::to_string(frames) + " frames of the file";
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t k = 0; k < c; ++k) {
      // Exact comparison without tolerance, so any gain or resampling shows up as a difference.
      if (recorded[c * (offset + f) + k] != file[c * f + k])
        return "frame " + std::to_string(f) + " of " + std::to_string(frames) + " differs from the file";
    }
  }
  return {};
}

}  // namespace tavrin::audio::pipeline::file_reader::testing
