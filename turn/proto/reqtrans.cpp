/*
 * Writes the protocol number as a four-byte value; a default-constructed record gives 17, 0, 0, 0.
 */
#include "turn/proto/reqtrans.h"

#include <array>

namespace tavrin::turn::proto::reqtrans {

std::expected<void, stun::Error> RequestedTransport::add_to(stun::Message& m) const {
  const std::array<std::uint8_t, 4> v{protocol, 0, 0, 0};
  return m.add(stun::ATTR_REQUESTED_TRANSPORT, v);
}

}  // namespace tavrin::turn::proto::reqtrans
