#include "audio/effects/channel_balance.h"

#include "audio/effects/effect.h"

#include <algorithm>

namespace tavrin::audio::effects::channel_balance {

std::pair<ChannelBalanceEffect, ChannelBalanceControl> ChannelBalanceEffect::create(float left_gain_db,
                                                                                    float right_gain_db) {
  ChannelBalanceControl control;
  control.store_number("leftGainDb", left_gain_db);
  control.store_number("rightGainDb", right_gain_db);
  return {ChannelBalanceEffect(control), control};
}

void ChannelBalanceEffect::process(std::span<float> samples) noexcept {
  const float left = control_.cells().left.load();
  const float right = control_.cells().right.load();
  const std::size_t frames = std::min(samples.size(), STEREO_BLOCK_SAMPLES) / 2;
  float* s = samples.data();
  for (std::size_t i = 0; i < frames; ++i) {
    s[2 * i] *= left;
    s[2 * i + 1] *= right;
  }
}

}  // namespace tavrin::audio::effects::channel_balance
