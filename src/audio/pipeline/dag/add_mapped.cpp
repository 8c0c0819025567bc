/*
 * Sums interleaved blocks of BLOCK_FRAMES frames into destinations that may have a different
 * channel count. Widths come from dividing a buffer's length by BLOCK_FRAMES, and the pair of
 * widths picks the loop; folding to a single channel goes through add_mean, for a mono block as
 * well as for one channel of a wider one. Everything is added to what the destination already
 * holds, so several sources mix by repeated calls and the caller has to clear the buffer
 * beforehand.
 */
#include "audio/pipeline/dag/add_mapped.h"

#include <algorithm>

#include "audio/pipeline/dag/port.h"

namespace tavrin::audio::pipeline::dag {

namespace {

// Width-specialised frame loops: a constant stride lets the compiler vectorise the common
// stereo and mono cases.
template <std::size_t S>
void add_mean_fixed(const float* src, float* dst, std::size_t dst_stride) noexcept {
  constexpr float scale = 1.0f / static_cast<float>(S);
  for (std::size_t f = 0; f < BLOCK_FRAMES; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < S; ++c) sum += src[f * S + c];
    dst[f * dst_stride] += sum * scale;
  }
}

void add_mean(const float* src, std::size_t s, float* dst, std::size_t dst_stride) noexcept {
  switch (s) {
    case 1:
      add_mean_fixed<1>(src, dst, dst_stride);
      return;
    case 2:
      add_mean_fixed<2>(src, dst, dst_stride);
      return;
    default:
      break;
  }
  // The mean keeps the level in range: a three-channel frame of 0.3, 0.6 and 0.9 adds 0.6, not
  // 1.8.
  const float scale = 1.0f / static_cast<float>(s);
  for (std::size_t f = 0; f < BLOCK_FRAMES; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < s; ++c) sum += src[f * s + c];
    dst[f * dst_stride] += sum * scale;
  }
}

}  // namespace

void add_mapped(std::span<const float> src, std::span<float> dst) noexcept {
  if (src.size() < BLOCK_FRAMES || dst.size() < BLOCK_FRAMES) return;
  const std::size_t s = src.size() / BLOCK_FRAMES;
  const std::size_t d = dst.size() / BLOCK_FRAMES;
  if (s == d) {
    const std::size_t n = std::min(src.size(), dst.size());
    const float* in = src.data();
    float* out = dst.data();
    for (std::size_t i = 0; i < n; ++i) out[i] += in[i];
  } else if (d == 1) {
    add_mean(src.data(), s, dst.data(), 1);
  } else if (s == 1) {
    const float* in = src.data();
    float* out = dst.data();
    for (std::size_t f = 0; f < BLOCK_FRAMES; ++f)
      for (std::size_t c = 0; c < d; ++c) out[f * d + c] += in[f];
  } else {
    // Neither side is mono here, so nothing is folded: six channels into two keep the first two,
    // and two into six leave the other four untouched.
    const std::size_t w = std::min(s, d);
    const float* in = src.data();
    float* out = dst.data();
    for (std::size_t f = 0; f < BLOCK_FRAMES; ++f)
      for (std::size_t c = 0; c < w; ++c) out[f * d + c] += in[f * s + c];
  }
}

void add_mono_to_channel(std::span<const float> src, std::span<float> dst, std::size_t channel) noexcept {
  const std::size_t d = dst.size() / BLOCK_FRAMES;
  if (channel >= d || src.size() < BLOCK_FRAMES) return;
  // The offset picks the channel and the stride d steps over the others: channel 1 of 4 writes
  // samples 1, 5, 9 and so on.
  add_mean(src.data(), src.size() / BLOCK_FRAMES, dst.data() + channel, d);
}

void add_from_channel(std::span<const float> src, std::span<float> dst, std::size_t first) noexcept {
  const std::size_t d = dst.size() / BLOCK_FRAMES;
  // Also keeps d - first below from wrapping.
  if (first >= d || src.size() < BLOCK_FRAMES) return;
  const std::size_t s = src.size() / BLOCK_FRAMES;
  // Two channels placed at channel 3 of 4 leave room for one, so only the first is added.
  const std::size_t w = std::min(d - first, s);
  const float* in = src.data();
  float* out = dst.data() + first;
  for (std::size_t f = 0; f < BLOCK_FRAMES; ++f)
    for (std::size_t j = 0; j < w; ++j) out[f * d + j] += in[f * s + j];
}

void add_mapped_to_ports(std::span<const float> src, std::span<Port> ports) noexcept {
  const std::size_t s = src.size() / BLOCK_FRAMES;
  if (s == 0) return;
  if (s == 1 || ports.size() == 1) {
    // A mono source reaches every port; a single port gets the mean of a wider source.
    for (Port& port : ports) add_mapped(src, port.buffer);
    return;
  }
  const std::size_t w = std::min(s, ports.size());
  for (std::size_t c = 0; c < w; ++c) {
    // Each port's buffer must hold a full block; its length is not checked here.
    float* out = ports[c].buffer.data();
    for (std::size_t f = 0; f < BLOCK_FRAMES; ++f) out[f] += src[f * s + c];
  }
}

}  // namespace tavrin::audio::pipeline::dag
