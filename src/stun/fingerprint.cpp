/*
 * Appends and verifies the CRC-32 trailer of a STUN message. Both directions share one checksum
 * routine, which works on a copy of the header whose length field already counts the FINGERPRINT
 * attribute.
 */
#include "stun/fingerprint.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace tavrin::stun {

namespace {
constexpr std::uint32_t FINGERPRINT_XOR = 0x5354554E;

// Covers the patched header and the message bytes from the header's end up to `upto`; the message
// itself is not changed.
std::uint32_t crc_of(const Message& m, std::uint32_t length_field, std::uint32_t upto) {
  std::array<std::uint8_t, HEADER_SIZE> h{};
  std::copy_n(m.raw().begin(), HEADER_SIZE, h.begin());
  h[2] = static_cast<std::uint8_t>(length_field >> 8);
  h[3] = static_cast<std::uint8_t>(length_field);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, h.data(), static_cast<uInt>(h.size()));
  crc = crc32(crc, m.raw().data() + HEADER_SIZE, static_cast<uInt>(upto - HEADER_SIZE));
  return static_cast<std::uint32_t>(crc) ^ FINGERPRINT_XOR;
}
}  // namespace

std::expected<void, Error> Fingerprint::add_to(Message& m) const {
  const auto upto = static_cast<std::uint32_t>(m.raw().size());
  // The 8 is the attribute's 4-byte header plus its 4-byte value. A message without attributes is
  // hashed with length 8 over its first 20 bytes.
  const std::uint32_t crc = crc_of(m, m.length() + 8, upto);
  const std::array<std::uint8_t, 4> v{static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                      static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
  return m.add(ATTR_FINGERPRINT, v);
}

std::expected<void, Error> Fingerprint::check(const Message& m) {
  auto a = m.find(ATTR_FINGERPRINT);
  if (!a) return std::unexpected(Error::Kind::AttributeNotFound);
  if (a->length != 4) return std::unexpected(Error::Kind::AttributeSizeInvalid);
  // The offset points at the value, so the attribute starts 4 bytes earlier. With offset 24 this
  // gives length 8 and end 20, matching add_to.
  const std::uint32_t want = crc_of(m, a->offset + 4 - static_cast<std::uint32_t>(HEADER_SIZE), a->offset - 4);
  const auto v = m.value(*a);
  const std::uint32_t got = (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
  if (got != want) return std::unexpected(Error::Kind::FingerprintMismatch);
  return {};
}

}  // namespace tavrin::stun
