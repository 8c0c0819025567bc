#pragma once

#include <cstddef>
#include <span>
#include <vector>

struct AVFrame;

namespace tavrin::audio::pipeline::file_reader {

// Copies a decoded buffer of any FFmpeg sample format, packed or planar, into `out` as
// interleaved 32-bit floats, scaled to -1..1 the way FFmpeg itself converts. `out` is resized
// to frames x channels (it only grows in capacity). Returns the buffer's channel count, at
// least 1 (a buffer that names no channel yields one silent channel).
std::size_t interleave_f32(const AVFrame& frame, std::vector<float>& out);

// Maps interleaved frames of `src_channels` channels onto `dst_channels`: output channel c
// takes input channel c when there is one, else silence; surplus input channels are dropped.
// `dst` is resized to frames x dst_channels.
void map_channels(std::span<const float> src, std::size_t src_channels, std::size_t dst_channels,
                  std::vector<float>& dst);

}  // namespace tavrin::audio::pipeline::file_reader
