#pragma once

#include "audio/effects/effect_control.h"

#include <span>
#include <utility>

namespace tavrin::audio::effects::channel_balance {

// The "channelBalance" node: a separate gain per channel, applied in one step per block.
class ChannelBalanceEffect {
 public:
  explicit ChannelBalanceEffect(ChannelBalanceControl control) noexcept : control_(std::move(control)) {}

  // An instance and its control on new cells holding the record's gains (dB).
  static std::pair<ChannelBalanceEffect, ChannelBalanceControl> create(float left_gain_db, float right_gain_db);

  // RT (output worker): no allocation, locks, logging or blocking calls.
  // Processes the first stereo block (2048 samples) of `samples`.
  void process(std::span<float> samples) noexcept;

 private:
  ChannelBalanceControl control_;
};

}  // namespace tavrin::audio::effects::channel_balance
