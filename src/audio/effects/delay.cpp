/*
 * Runs a stereo feedback delay over a circular buffer of interleaved frames. Each block first
 * moves the delay toward the control's value, then uses one whole-frame offset for the whole block
 * while mixing delayed frames into the input in place. The write position and the gliding delay
 * carry over between blocks, and the read position is derived from them anew each time.
 */
#include "audio/effects/delay.h"

#include "audio/effects/one_pole.h"

#include <algorithm>
#include <cmath>

namespace tavrin::audio::effects::delay {

// current_ is computed by target_frames(), which reads control_ and sample_rate_, so both must
// stay declared before it. A rate of 0 counts as 1, which keeps the buffer from being empty.
DelayEffect::DelayEffect(DelayControl control, std::uint32_t sample_rate)
    : control_(std::move(control)),
      buffer_(2 * static_cast<std::size_t>(MAX_DELAY_SECONDS) * std::max<std::uint32_t>(sample_rate, 1), 0.0f),
      sample_rate_(std::max<std::uint32_t>(sample_rate, 1)),
      current_(target_frames()) {}

DelayEffect DelayEffect::from_state(DelayControl control, std::uint32_t sample_rate) {
  return DelayEffect(std::move(control), sample_rate);
}

float DelayEffect::target_frames() const noexcept {
  // In double, so that whole milliseconds give whole frames (3 ms: 144, not 143.99999).
  const double frames = static_cast<double>(at_least(control_.cells().time_ms.load(), 1.0f)) * 0.001 *
                        static_cast<double>(sample_rate_);
  return static_cast<float>(std::min(frames, static_cast<double>(MAX_DELAY_SECONDS * sample_rate_)));
}

void DelayEffect::process(std::span<float> samples, std::uint32_t frames) noexcept {
  const std::size_t n = std::min<std::size_t>(frames, samples.size() / 2);
  if (n == 0) return;
  // At 48000 Hz a block of 1024 frames keeps exp(-1024 / 480), about 0.12, of the distance to the
  // target.
  const float glide = std::exp(-1.0f / (GLIDE_SECONDS * static_cast<float>(sample_rate_) / static_cast<float>(n)));
  current_ += (target_frames() - current_) * (1.0f - glide);
  const std::size_t length = buffer_.size() / 2;
  // At the full length, read equals write, so the loop must fetch the oldest frame before
  // overwriting it.
  const std::size_t delay = std::clamp<std::size_t>(static_cast<std::size_t>(current_), 1, length);
  const float feedback = std::clamp(at_least(control_.cells().feedback.load(), 0.0f), 0.0f, 0.95f);
  const float mix = std::clamp(at_least(control_.cells().mix.load(), 0.0f), 0.0f, 1.0f);
  const float dry = 1.0f - mix;

  float* s = samples.data();
  float* line = buffer_.data();
  std::size_t write = position_;
  std::size_t read = write >= delay ? write - delay : write + length - delay;
  for (std::size_t i = 0; i < n; ++i) {
    const float in_left = s[2 * i];
    const float in_right = s[2 * i + 1];
    const float d_left = line[2 * read];
    const float d_right = line[2 * read + 1];
    // The line holds input plus feedback, without the mix, so the mix does not change how fast
    // echoes decay.
    line[2 * write] = in_left + feedback * d_left;
    line[2 * write + 1] = in_right + feedback * d_right;
    s[2 * i] = in_left * dry + d_left * mix;
    s[2 * i + 1] = in_right * dry + d_right * mix;
    write = write + 1 == length ? 0 : write + 1;
    read = read + 1 == length ? 0 : read + 1;
  }
  position_ = write;
}

}  // namespace tavrin::audio::effects::delay
