/*
 * Reads through a local XorMappedAddress, so ip and port are assigned only once decoding has
 * succeeded.
 */
#include "turn/proto/relayaddr.h"

namespace tavrin::turn::proto::relayaddr {

std::expected<void, stun::Error> RelayedAddress::get_from(const stun::Message& m) {
  stun::XorMappedAddress a;
  if (auto r = a.get_from_as(m, stun::ATTR_XOR_RELAYED_ADDRESS); !r) return r;
  ip = a.ip;
  port = a.port;
  return {};
}

}  // namespace tavrin::turn::proto::relayaddr
