#pragma once

// XOR-PEER-ADDRESS (0x0012): a peer's address and port in the XOR-MAPPED-ADDRESS encoding.
// A failed read leaves the record as it was.

#include "stun/xor_address.h"

namespace tavrin::turn::proto::peeraddr {

struct PeerAddress final : stun::Setter, stun::Getter {
  PeerAddress() = default;
  PeerAddress(boost::asio::ip::address ip_, std::uint16_t port_) : ip(std::move(ip_)), port(port_) {}

  std::expected<void, stun::Error> add_to(stun::Message& m) const override;
  std::expected<void, stun::Error> get_from(const stun::Message& m) override;

  boost::asio::ip::address ip;
  std::uint16_t port = 0;
};

}  // namespace tavrin::turn::proto::peeraddr
