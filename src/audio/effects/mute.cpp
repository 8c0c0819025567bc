/*
 * Turns a mute flag into a gain of 0 or 1 on stereo blocks, ramping over one block when the flag
 * changes. `current_` carries the gain reached into the next call, where it selects pass-through,
 * silence or a ramp.
 */
#include "audio/effects/mute.h"

#include "audio/effects/effect.h"
#include "audio/effects/gain.h"

#include <algorithm>

namespace tavrin::audio::effects::mute {

MuteEffect::MuteEffect(MuteControl control) noexcept
    : control_(std::move(control)), current_(control_.cells().muted.load(std::memory_order_relaxed) ? 0.0f : 1.0f) {}

void MuteEffect::process(std::span<float> samples) noexcept {
  const bool muted = control_.cells().muted.load(std::memory_order_relaxed);
  const float target = muted ? 0.0f : 1.0f;
  // Settled at full gain, the samples stay bit-identical.
  if (!muted && current_ >= 1.0f) return;
  if (current_ <= 0.0f && target <= 0.0f) {
    on_stereo_block(samples, [](float* s, auto n) { std::fill(s, s + static_cast<std::size_t>(n), 0.0f); });
    return;
  }
  gain::ramp_stereo(samples, current_, target);
  current_ = target;
}

}  // namespace tavrin::audio::effects::mute
