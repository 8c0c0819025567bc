#pragma once

// Test helpers: audio files made on the spot, with FFmpeg's command
// line tool or written sample by sample.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tavrin::audio::pipeline::file_reader::testing {

using ::tavrin::testing::TempDir;

// Runs a program found on PATH with exactly these arguments (no shell), its output discarded.
// Returns its exit status, or -1 when it could not run or did not end within two minutes (it is
// then stopped).
int run_program(const std::vector<std::string>& argv);

// Encodes `duration_s` seconds of lavfi `source` (for instance "sine=frequency=440") into
// `out` with the extra output arguments; the container follows the file name. True on success.
bool ffmpeg_make(const std::string& out, const std::string& source, const std::vector<std::string>& output_args);

// A WAV file of 32-bit float samples, interleaved, exactly as given.
void write_f32_wav(const std::string& path, std::uint32_t rate, std::uint16_t channels, std::span<const float> samples);

void write_text(const std::string& path, const std::string& text);

// The interleaved samples of a 32-bit float WAV file's data chunk; empty when there is none.
std::vector<float> read_f32_wav(const std::string& path);

// Where a recording departs from the file it was made of (both interleaved, `channels` wide): it
// may begin with silence before the file's first sound, and must then hold the file sample for
// sample up to the end of the shorter of the two, and at least `min_frames` of it. Empty when it
// does; otherwise what is wrong (the first frame that differs).
std::string departure_from(std::span<const float> recorded, std::span<const float> file, std::size_t channels,
                           std::size_t min_frames);

}  // namespace tavrin::audio::pipeline::file_reader::testing
