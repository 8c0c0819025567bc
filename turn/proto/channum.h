#pragma once

// CHANNEL-NUMBER (0x000C): the number, big-endian, then two reserved zero bytes. The valid
// numbers are 0x4000-0x4FFF, exactly those whose top four bits are 0100 (RFC 8656 §12); the
// whole TURN layer uses this one range.

#include "stun/message.h"

#include <cstdint>

namespace tavrin::turn::proto::channum {

inline constexpr std::uint16_t MIN_CHANNEL_NUMBER = 0x4000;
inline constexpr std::uint16_t MAX_CHANNEL_NUMBER = 0x4FFF;

struct ChannelNumber final : stun::Setter {
  ChannelNumber() = default;
  explicit ChannelNumber(std::uint16_t n) : number(n) {}

  bool valid() const noexcept { return (number & 0xF000) == 0x4000; }
  std::expected<void, stun::Error> add_to(stun::Message& m) const override;
  friend bool operator==(const ChannelNumber& a, const ChannelNumber& b) { return a.number == b.number; }

  std::uint16_t number = 0;
};

}  // namespace tavrin::turn::proto::channum
