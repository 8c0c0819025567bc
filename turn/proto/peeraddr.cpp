/*
 * Delegates both directions to XorMappedAddress, changing only the attribute type.
 */
#include "turn/proto/peeraddr.h"

namespace tavrin::turn::proto::peeraddr {

std::expected<void, stun::Error> PeerAddress::add_to(stun::Message& m) const {
  return stun::XorMappedAddress(ip, port).add_to_as(m, stun::ATTR_XOR_PEER_ADDRESS);
}

std::expected<void, stun::Error> PeerAddress::get_from(const stun::Message& m) {
  // Decoding into a local lets ip and port change together, after the read has succeeded.
  stun::XorMappedAddress a;
  if (auto r = a.get_from_as(m, stun::ATTR_XOR_PEER_ADDRESS); !r) return r;
  ip = a.ip;
  port = a.port;
  return {};
}

}  // namespace tavrin::turn::proto::peeraddr
