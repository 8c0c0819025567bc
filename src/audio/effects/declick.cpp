/*
 * Removes clicks by writing each incoming sample to a per-channel ring, watching the residue above
 * a low-pass for jumps over its running envelope, and redrawing a click's samples in the ring once
 * it closes. Output is read from the same ring a fixed delay behind, so repairs reach samples not
 * yet played. The channels detect separately but share the frame counter, which moves on only
 * after both have stepped and the frame's output has been read.
 */
#include "audio/effects/declick.h"

#include "audio/effects/one_pole.h"

#include <algorithm>
#include <cmath>

namespace tavrin::audio::effects::declick {

namespace {

// Ring slots beyond W: the two samples before a click and the output delay's margin.
constexpr std::uint32_t RING_EXTRA = 15;
// A click closes within W frames of its start, so at frame i the oldest sample a repair rewrites
// is i + 1 - W, 8 frames ahead of i - W - 7, the one being played.
constexpr std::uint32_t DELAY_EXTRA = 7;
// Quiet samples that close a click.
constexpr std::uint32_t QUIET_TO_CLOSE = 3;
// Sets the least residue that can open a click, and lets digital silence close one: with residue
// and envelope both 0, the quiet test still reads 0 < 0.00001.
constexpr float DETECT_BIAS = 0.00001f;
// 2 pi x 1500 Hz: the corner of the low-pass whose residue is the click detector's input.
constexpr float LOWPASS_RADIANS = 9424.778f;
constexpr float FAST_SECONDS = 0.002f;
constexpr float SLOW_SECONDS = 0.08f;

float unit(float value) noexcept { return value >= 0.0f ? std::min(value, 1.0f) : 0.0f; }

// Passes through p1 at t = 0 and p2 at t = 1; p0 and p3 only shape the slopes there.
float catmull_rom(float p0, float p1, float p2, float p3, float t) noexcept {
  const float t2 = t * t;
  const float t3 = t2 * t;
  return 0.5f * (2.0f * p1 + (p2 - p0) * t + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * t2 +
                 (3.0f * p1 - p0 - 3.0f * p2 + p3) * t3);
}

}  // namespace

std::uint32_t max_click_frames(std::uint32_t sample_rate) noexcept {
  return std::max<std::uint32_t>(2, static_cast<std::uint32_t>(MAX_CLICK_SECONDS * static_cast<double>(sample_rate)));
}

std::uint32_t output_delay_frames(std::uint32_t sample_rate) noexcept {
  return max_click_frames(sample_rate) + DELAY_EXTRA;
}

// The initializer of warm_up_ reads max_width_, so max_width_ must stay declared before it in the
// class.
DeclickEffect::DeclickEffect(DeclickControl control, std::uint32_t sample_rate)
    : control_(std::move(control)),
      sample_rate_(sample_rate),
      max_width_(max_click_frames(sample_rate)),
      output_delay_(output_delay_frames(sample_rate)),
      warm_up_(std::max(max_width_, static_cast<std::uint32_t>(WARM_UP_SECONDS * static_cast<double>(sample_rate)))),
      a_lowpass_(1.0f - std::exp(-LOWPASS_RADIANS / static_cast<float>(sample_rate))),
      a_fast_(1.0f - std::exp(-1.0f / (FAST_SECONDS * static_cast<float>(sample_rate)))),
      a_slow_(1.0f - std::exp(-1.0f / (SLOW_SECONDS * static_cast<float>(sample_rate)))) {
  for (Channel& channel : channels_) channel.ring.assign(max_width_ + RING_EXTRA, 0.0f);
}

std::pair<DeclickEffect, DeclickControl> DeclickEffect::create(const graph::DeclickData& record,
                                                               std::uint32_t sample_rate) {
  DeclickControl control;
  control.store_number("sensitivity", record.sensitivity);
  control.store_number("maxWidthMs", record.max_width_ms);
  return {build(control, sample_rate), control};
}

DeclickEffect DeclickEffect::build(DeclickControl control, std::uint32_t sample_rate) {
  return DeclickEffect(std::move(control), sample_rate);
}

void DeclickEffect::repair(Channel& channel, std::uint64_t first, std::uint64_t count, std::uint64_t divisor, float p0,
                           float p1, float p2, float p3) noexcept {
  const float scale = 1.0f / static_cast<float>(divisor);
  for (std::uint64_t n = 1; n <= count; ++n)
    sample(channel, first - 1 + n) = catmull_rom(p0, p1, p2, p3, static_cast<float>(n) * scale);
}

void DeclickEffect::step(Channel& channel, float x, float k, std::uint32_t longest) noexcept {
  const std::uint64_t i = frame_;
  sample(channel, i) = x;
  channel.lowpass += (x - channel.lowpass) * a_lowpass_;
  const float r = std::fabs(x - channel.lowpass);
  if (i < warm_up_) {
    channel.envelope += (r - channel.envelope) * a_fast_;
    return;
  }
  // The envelope follows the residue through a click too. Held while one is open, it would take
  // a sound that starts after silence for clicks back to back (one per half-period of a tone,
  // each closing in its quiet part) and replace it with curves for a second or more; a click's
  // few samples barely move an envelope of 80 ms.
  channel.envelope += (r - channel.envelope) * a_slow_;
  if (!channel.open) {
    if (r > channel.envelope * k + DETECT_BIAS) {
      channel.open = true;
      channel.start = i;
      channel.quiet = 0;
    }
  }
  if (!channel.open) return;
  const std::uint64_t start = channel.start;
  // Quiet means under about half the opening threshold, so a residue hovering near that threshold
  // keeps the click open; one louder sample restarts the count.
  channel.quiet = r < channel.envelope * k * 0.5f + DETECT_BIAS ? channel.quiet + 1 : 0;
  if (channel.quiet >= QUIET_TO_CLOSE) {
    channel.open = false;
    // The first quiet sample is the right anchor. With a start of 100 and quiet samples 103 to
    // 105, i is 105: samples 100 to 102 are redrawn at t = 1/4, 1/2 and 3/4 between 99 and 103.
    if (start >= 2 && i - 3 >= start) {
      const float p0 = sample(channel, start - 2);
      const float p1 = sample(channel, start - 1);
      const float p2 = sample(channel, i - 2);
      const float p3 = sample(channel, i - 1);
      repair(channel, start, i - 2 - start, i - start - 1, p0, p1, p2, p3);
    }
    return;
  }
  // The test is >= because a smaller width may arrive while a longer click is open. The two newest
  // samples serve as anchors: a start of 100 with longest = 14 closes at 113 and redraws 100 to
  // 111, heading for 112.
  if (i + 1 - start >= longest) {
    channel.open = false;
    if (start >= 2 && i - 2 >= start) {
      const float p0 = sample(channel, start - 2);
      const float p1 = sample(channel, start - 1);
      const float p2 = sample(channel, i - 1);
      repair(channel, start, i - 1 - start, i - start, p0, p1, p2, x);
    }
  }
}

void DeclickEffect::process(std::span<float> samples, std::uint32_t frames) noexcept {
  const float sensitivity = unit(control_.cells().sensitivity.load());
  // Runs from 10 at sensitivity 0 down to 3 at 1; a lower k lets smaller jumps open a click.
  const float k = 10.0f - 7.0f * sensitivity;
  const float width_ms = std::min(at_least(control_.cells().max_width_ms.load(), 0.3f), 5.0f);
  const auto width = static_cast<std::uint32_t>(static_cast<float>(sample_rate_) * width_ms * 0.001f);
  const std::uint32_t longest = std::min(std::max<std::uint32_t>(width, 2), max_width_);

  const std::size_t n = std::min<std::size_t>(frames, samples.size() / 2);
  float* s = samples.data();
  for (std::size_t f = 0; f < n; ++f) {
    step(channels_[0], s[2 * f], k, longest);
    step(channels_[1], s[2 * f + 1], k, longest);
    // Until the first sample is due, 247 frames at 48 kHz, the output is silent; the unsigned
    // difference below would wrap here.
    if (frame_ < output_delay_) {
      s[2 * f] = 0.0f;
      s[2 * f + 1] = 0.0f;
    } else {
      s[2 * f] = sample(channels_[0], frame_ - output_delay_);
      s[2 * f + 1] = sample(channels_[1], frame_ - output_delay_);
    }
    ++frame_;
  }
}

}  // namespace tavrin::audio::effects::declick
