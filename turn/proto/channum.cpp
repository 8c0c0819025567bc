/*
 * Serialises a channel number into its attribute, so 0x4001 goes out as 40 01 00 00; valid() is
 * not consulted here.
 */
#include "turn/proto/channum.h"

#include <array>

namespace tavrin::turn::proto::channum {

std::expected<void, stun::Error> ChannelNumber::add_to(stun::Message& m) const {
  const std::array<std::uint8_t, 4> v{static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number), 0, 0};
  return m.add(stun::ATTR_CHANNEL_NUMBER, v);
}

}  // namespace tavrin::turn::proto::channum
