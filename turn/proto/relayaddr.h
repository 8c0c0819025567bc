#pragma once

// XOR-RELAYED-ADDRESS (0x0016), read only: the relayed transport address an Allocate answer
// names, in the XOR-MAPPED-ADDRESS encoding. A failed read leaves the record as it was.

#include "stun/xor_address.h"

namespace tavrin::turn::proto::relayaddr {

struct RelayedAddress final : stun::Getter {
  std::expected<void, stun::Error> get_from(const stun::Message& m) override;

  boost::asio::ip::address ip;
  std::uint16_t port = 0;
};

}  // namespace tavrin::turn::proto::relayaddr
