/*
 * Scales interleaved stereo samples by one gain per channel. create() hands out an effect and a
 * control that share their cells, so a value stored through the control reaches process() at its
 * next block.
 */
#include "audio/effects/channel_balance.h"

#include "audio/effects/db.h"
#include "audio/effects/effect.h"

namespace tavrin::audio::effects::channel_balance {

std::pair<ChannelBalanceEffect, ChannelBalanceControl> ChannelBalanceEffect::create(float left_gain_db,
                                                                                    float right_gain_db) {
  ChannelBalanceControl control;
  control.store_number("leftGainDb", left_gain_db);
  control.store_number("rightGainDb", right_gain_db);
  return {ChannelBalanceEffect(control), control};
}

void ChannelBalanceEffect::process(std::span<float> samples) noexcept {
  // Read once per call, so a change made meanwhile cannot split a block between two gains.
  const float left = clamp_linear_gain(control_.cells().left.load());
  const float right = clamp_linear_gain(control_.cells().right.load());
  on_stereo_block(samples, [left, right](float* s, auto n) {
    // Left samples sit at even indices and right ones after them, so `n` must be even.
    for (std::size_t i = 0; i < n; i += 2) {
      s[i] *= left;
      s[i + 1] *= right;
    }
  });
}

}  // namespace tavrin::audio::effects::channel_balance
