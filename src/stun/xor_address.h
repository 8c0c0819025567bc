#pragma once

// The XOR address encoding of RFC 5389 §15.2: family, port XOR the cookie's top 16 bits, and
// the address XOR the cookie (IPv6: the cookie followed by the transaction id). Written and read
// under XOR-MAPPED-ADDRESS by default, or under any attribute type that uses the same encoding
// (XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS).

#include "stun/message.h"

#include <boost/asio/ip/address.hpp>

namespace tavrin::stun {

class XorMappedAddress : public Setter, public Getter {
 public:
  XorMappedAddress() = default;
  XorMappedAddress(boost::asio::ip::address ip_, std::uint16_t port_) : ip(std::move(ip_)), port(port_) {}

  std::expected<void, Error> add_to(Message& m) const override { return add_to_as(m, ATTR_XOR_MAPPED_ADDRESS); }
  std::expected<void, Error> get_from(const Message& m) override { return get_from_as(m, ATTR_XOR_MAPPED_ADDRESS); }

  std::expected<void, Error> add_to_as(Message& m, AttrType type) const;
  // BadFamily for a family other than 1 and 2; AttributeSizeInvalid for a length that does not
  // fit the family.
  std::expected<void, Error> get_from_as(const Message& m, AttrType type);

  boost::asio::ip::address ip;
  std::uint16_t port = 0;
};

}  // namespace tavrin::stun
