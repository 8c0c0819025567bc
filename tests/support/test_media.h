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

}  // namespace tavrin::audio::pipeline::file_reader::testing
