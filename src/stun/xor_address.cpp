/*
 * Converts an IP address and port to and from the XOR-ed attribute value. Both directions build
 * the same 16-byte key from the message and apply the same XOR, which undoes itself. An IPv6
 * address depends on the transaction id, so the id must be set before the address is added and not
 * change afterwards.
 */
#include "stun/xor_address.h"

#include <array>

namespace tavrin::stun {

namespace {
constexpr std::uint8_t FAMILY_V4 = 0x01;
constexpr std::uint8_t FAMILY_V6 = 0x02;

// The 16 bytes the address is XOR-ed with: the cookie, then the transaction id.
std::array<std::uint8_t, 16> xor_key(const Message& m) {
  std::array<std::uint8_t, 16> k{};
  k[0] = static_cast<std::uint8_t>(MAGIC_COOKIE >> 24);
  k[1] = static_cast<std::uint8_t>(MAGIC_COOKIE >> 16);
  k[2] = static_cast<std::uint8_t>(MAGIC_COOKIE >> 8);
  k[3] = static_cast<std::uint8_t>(MAGIC_COOKIE);
  const auto& id = m.transaction_id();
  std::copy(id.begin(), id.end(), k.begin() + 4);
  return k;
}
}  // namespace

std::expected<void, Error> XorMappedAddress::add_to_as(Message& m, AttrType type) const {
  const auto key = xor_key(m);
  // Sized for IPv6; byte 0 stays zero, and n below says how much is used.
  std::array<std::uint8_t, 20> v{};
  const auto xport = static_cast<std::uint16_t>(port ^ (MAGIC_COOKIE >> 16));
  v[2] = static_cast<std::uint8_t>(xport >> 8);
  v[3] = static_cast<std::uint8_t>(xport);
  std::size_t n = 0;
  if (ip.is_v4()) {
    v[1] = FAMILY_V4;
    const auto b = ip.to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) v[4 + i] = static_cast<std::uint8_t>(b[i] ^ key[i]);
    n = 8;
  } else {
    v[1] = FAMILY_V6;
    const auto b = ip.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) v[4 + i] = static_cast<std::uint8_t>(b[i] ^ key[i]);
    n = 20;
  }
  return m.add(type, std::span(v.data(), n));
}

std::expected<void, Error> XorMappedAddress::get_from_as(const Message& m, AttrType type) {
  auto v = m.get(type);
  if (!v) return std::unexpected(Error::Kind::AttributeNotFound);
  // The family and port bytes must exist before they are read.
  if (v->size() < 4) return std::unexpected(Error::Kind::AttributeSizeInvalid);
  const std::uint8_t family = (*v)[1];
  if (family != FAMILY_V4 && family != FAMILY_V6) return std::unexpected(Error::Kind::BadFamily);
  const std::size_t want = family == FAMILY_V4 ? 8 : 20;
  // An exact match keeps the loops below within the value.
  if (v->size() != want) return std::unexpected(Error::Kind::AttributeSizeInvalid);
  const auto key = xor_key(m);
  const auto xport = static_cast<std::uint16_t>(((*v)[2] << 8) | (*v)[3]);
  if (family == FAMILY_V4) {
    boost::asio::ip::address_v4::bytes_type b{};
    for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>((*v)[4 + i] ^ key[i]);
    ip = boost::asio::ip::address_v4(b);
  } else {
    boost::asio::ip::address_v6::bytes_type b{};
    for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>((*v)[4 + i] ^ key[i]);
    ip = boost::asio::ip::address_v6(b);
  }
  // Set only after the checks, so a failed read leaves ip and port as they were.
  port = static_cast<std::uint16_t>(xport ^ (MAGIC_COOKIE >> 16));
  return {};
}

}  // namespace tavrin::stun
