#pragma once

// REQUESTED-TRANSPORT (0x0019), written only: the IANA protocol number and three reserved zero
// bytes. The client only ever asks for UDP.

#include "stun/message.h"

#include <cstdint>

namespace tavrin::turn::proto::reqtrans {

inline constexpr std::uint8_t PROTO_UDP = 17;

struct RequestedTransport final : stun::Setter {
  RequestedTransport() = default;
  explicit RequestedTransport(std::uint8_t p) : protocol(p) {}

  std::expected<void, stun::Error> add_to(stun::Message& m) const override;

  std::uint8_t protocol = PROTO_UDP;
};

}  // namespace tavrin::turn::proto::reqtrans
