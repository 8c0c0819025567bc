/*
 * Brings decoded audio into the one shape the reader works with, interleaved 32-bit floats.
 * interleave_f32 picks a packed or planar copy loop by the frame's sample format, and both loops
 * load and scale one sample at a time. map_channels then fits such a buffer to another channel
 * count.
 */
#include "audio/pipeline/file_reader/sample_convert.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tavrin::audio::pipeline::file_reader {

namespace {

// Integers are divided by half their range, so the lowest value becomes -1 and the highest stays
// at or just under 1. Unsigned bytes are first centred on 128: 0 gives -1, 128 gives 0 and 255
// gives about 0.992.
template <typename T>
float to_f32(T v) noexcept {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return static_cast<float>(static_cast<int>(v) - 128) * (1.0f / 128.0f);
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return static_cast<float>(v) * (1.0f / 32768.0f);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0));
  } else if constexpr (std::is_same_v<T, double>) {
    // Floating-point input is neither scaled nor clipped, so values beyond ±1 pass through.
    return static_cast<float>(v);
  } else {
    return v;
  }
}

// Copies the bytes out instead of casting the pointer, so neither alignment nor aliasing matters.
template <typename T>
T load(const std::uint8_t* base, std::size_t index) noexcept {
  T v;
  std::memcpy(&v, base + index * sizeof(T), sizeof(T));
  return v;
}

// Packed samples sit in plane 0 already in output order.
template <typename T>
void copy_packed(const AVFrame& f, std::size_t frames, std::size_t ch, float* out) noexcept {
  const std::uint8_t* src = f.extended_data[0];
  for (std::size_t i = 0; i < frames * ch; ++i) out[i] = to_f32(load<T>(src, i));
}

// Sample i of channel c goes to i * ch + c: with two channels, sample 1 of channel 1 lands at
// index 3. extended_data also reaches channels beyond the eight that data can hold.
template <typename T>
void copy_planar(const AVFrame& f, std::size_t frames, std::size_t ch, float* out) noexcept {
  for (std::size_t c = 0; c < ch; ++c) {
    const std::uint8_t* src = f.extended_data[c];
    for (std::size_t i = 0; i < frames; ++i) out[i * ch + c] = to_f32(load<T>(src, i));
  }
}

}  // namespace

std::size_t interleave_f32(const AVFrame& frame, std::vector<float>& out) {
  const std::size_t frames = frame.nb_samples > 0 ? static_cast<std::size_t>(frame.nb_samples) : 0;
  const int named = frame.ch_layout.nb_channels;
  const std::size_t ch = named > 0 ? static_cast<std::size_t>(named) : 1;
  out.resize(frames * ch);
  float* dst = out.data();
  // Returns before any plane is read, since such a frame may have none.
  if (named <= 0 || frames == 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return ch;
  }
  switch (static_cast<AVSampleFormat>(frame.format)) {
    case AV_SAMPLE_FMT_U8: copy_packed<std::uint8_t>(frame, frames, ch, dst); break;
    case AV_SAMPLE_FMT_S16: copy_packed<std::int16_t>(frame, frames, ch, dst); break;
    case AV_SAMPLE_FMT_S32: copy_packed<std::int32_t>(frame, frames, ch, dst); break;
    case AV_SAMPLE_FMT_S64: copy_packed<std::int64_t>(frame, frames, ch, dst); break;
    case AV_SAMPLE_FMT_FLT: copy_packed<float>(frame, frames, ch, dst); break;
    case AV_SAMPLE_FMT_DBL: copy_packed<double>(frame, frames, ch, dst); break;
    case AV_SAMPLE_FMT_U8P: copy_planar<std::uint8_t>(frame, frames, ch, dst); break;
    case AV_SAMPLE_FMT_S16P: copy_planar<std::int16_t>(frame, frames, ch, dst); break;
    case AV_SAMPLE_FMT_S32P: copy_planar<std::int32_t>(frame, frames, ch, dst); break;
    case AV_SAMPLE_FMT_S64P: copy_planar<std::int64_t>(frame, frames, ch, dst); break;
    case AV_SAMPLE_FMT_FLTP: copy_planar<float>(frame, frames, ch, dst); break;
    case AV_SAMPLE_FMT_DBLP: copy_planar<double>(frame, frames, ch, dst); break;
    // An unknown format becomes silence of the same length, which keeps the timing intact.
    default: std::fill(out.begin(), out.end(), 0.0f); break;
  }
  return ch;
}

// src must not point into dst, because the resize may move or overwrite it.
void map_channels(std::span<const float> src, std::size_t src_channels, std::size_t dst_channels,
                  std::vector<float>& dst) {
  // No source channels means no frames, not a division by zero. A trailing partial frame is
  // dropped: 5 samples of 2 channels make 2 frames.
  const std::size_t frames = src_channels == 0 ? 0 : src.size() / src_channels;
  dst.resize(frames * dst_channels);
  if (src_channels == dst_channels) {
    std::copy_n(src.begin(), frames * dst_channels, dst.begin());
    return;
  }
  const std::size_t shared = std::min(src_channels, dst_channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float* in = src.data() + i * src_channels;
    float* o = dst.data() + i * dst_channels;
    std::copy_n(in, shared, o);
    // Fills the channels the source lacks; the range is empty when the source has more.
    std::fill(o + shared, o + dst_channels, 0.0f);
  }
}

}  // namespace tavrin::audio::pipeline::file_reader
