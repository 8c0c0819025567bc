/*
 * Adds a stereo reverb to interleaved samples in place. The two inputs are summed to one signal,
 * which runs through each channel's parallel combs and then its allpasses in series; the two
 * results are cross-mixed by width and blended with the dry input. Buffers, positions and comb
 * states last between calls, so the tail carries on.
 */
#include "audio/effects/reverb.h"

#include <algorithm>

namespace tavrin::audio::effects::reverb {

namespace {

constexpr float INPUT_GAIN = 0.015f;
// Feedback runs from 0.7 to 0.98; staying below 1 is what makes the combs decay.
constexpr float ROOM_SCALE = 0.28f;
constexpr float ROOM_OFFSET = 0.7f;
constexpr float DAMP_SCALE = 0.4f;
constexpr float ALLPASS_FEEDBACK = 0.5f;

// NaN fails the comparison and becomes 0.
float unit(float value) noexcept { return value >= 0.0f ? std::min(value, 1.0f) : 0.0f; }

}  // namespace

std::size_t scaled_length(std::uint32_t length, std::uint32_t sample_rate) noexcept {
  const float scale = static_cast<float>(sample_rate) / 44100.0f;
  // 1000 at 48 kHz gives 1088. At least one element is needed, as process reads a slot before it
  // wraps the position.
  return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<float>(length) * scale));
}

ReverbEffect::ReverbEffect(ReverbControl control, std::uint32_t sample_rate) : control_(std::move(control)) {
  for (std::size_t c = 0; c < channels_.size(); ++c) {
    // Longer lines on the second channel make the two tails differ.
    const std::uint32_t spread = c == 0 ? 0 : STEREO_SPREAD;
    for (std::size_t k = 0; k < COMBS; ++k)
      channels_[c].combs[k].buffer.assign(scaled_length(COMB_LENGTHS[k] + spread, sample_rate), 0.0f);
    for (std::size_t k = 0; k < ALLPASSES; ++k)
      channels_[c].allpasses[k].buffer.assign(scaled_length(ALLPASS_LENGTHS[k] + spread, sample_rate), 0.0f);
  }
}

ReverbEffect ReverbEffect::from_state(ReverbControl control, std::uint32_t sample_rate) {
  return ReverbEffect(std::move(control), sample_rate);
}

void ReverbEffect::process(std::span<float> samples, std::uint32_t frames) noexcept {
  const ReverbCells& cells = control_.cells();
  const float wet = unit(cells.mix.load());
  const float dry = 1.0f - wet;
  const float feedback = unit(cells.room_size.load()) * ROOM_SCALE + ROOM_OFFSET;
  const float damp1 = unit(cells.damping.load()) * DAMP_SCALE;
  const float damp2 = 1.0f - damp1;
  const float width = unit(cells.width.load());
  // wet1 and wet2 always add up to wet. A width of 0 makes both halves equal, so the tail is mono;
  // a width of 1 leaves no crossfeed.
  const float wet1 = (width * 0.5f + 0.5f) * wet;
  const float wet2 = (1.0f - width) * wet * 0.5f;

  // An odd last sample stays untouched.
  const std::size_t n = std::min<std::size_t>(frames, samples.size() / 2);
  float* s = samples.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float in = (s[2 * i] + s[2 * i + 1]) * INPUT_GAIN;
    std::array<float, 2> out;
    for (std::size_t c = 0; c < 2; ++c) {
      float sum = 0.0f;
      for (Comb& comb : channels_[c].combs) {
        float& slot = comb.buffer[comb.position];
        // Read before the slot is overwritten, so the delay is the whole buffer length.
        const float y = slot;
        comb.state = comb.state * damp1 + y * damp2;
        slot = in + comb.state * feedback;
        if (++comb.position == comb.buffer.size()) comb.position = 0;
        sum += y;
      }
      for (Allpass& allpass : channels_[c].allpasses) {
        float& slot = allpass.buffer[allpass.position];
        const float b = slot;
        // Must come before sum changes, since the slot stores the stage's input.
        slot = sum + b * ALLPASS_FEEDBACK;
        sum = b - sum;
        if (++allpass.position == allpass.buffer.size()) allpass.position = 0;
      }
      out[c] = sum;
    }
    const float x_left = s[2 * i];
    const float x_right = s[2 * i + 1];
    s[2 * i] = out[0] * wet1 + out[1] * wet2 + x_left * dry;
    s[2 * i + 1] = out[1] * wet1 + out[0] * wet2 + x_right * dry;
  }
}

}  // namespace tavrin::audio::effects::reverb
