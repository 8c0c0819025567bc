/*
 * Writes and reads the ICE attributes through two shared big-endian helpers. The setters append to
 * the message; the getters check presence and exact length before they store a value, so a failed
 * read leaves the object unchanged.
 */
#include "stun/ice_attributes.h"

#include <array>

namespace tavrin::stun {

namespace {

// Fills the array from its last byte backwards: 0x01020304 with N = 4 becomes 01 02 03 04. N may
// be at most 8, or the shift would reach the width of the 64-bit value.
template <std::size_t N>
std::array<std::uint8_t, N> big_endian(std::uint64_t v) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[N - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// Each step shifts the earlier bytes up by eight bits, so 01 02 becomes 0x0102.
template <std::size_t N>
std::expected<std::uint64_t, Error> read_big_endian(const Message& m, AttrType type) {
  auto v = m.get(type);
  if (!v) return std::unexpected(Error::Kind::AttributeNotFound);
  if (v->size() != N) return std::unexpected(Error::Kind::AttributeSizeInvalid);
  std::uint64_t out = 0;
  for (std::uint8_t b : *v) out = (out << 8) | b;
  return out;
}

}  // namespace

std::expected<void, Error> Priority::add_to(Message& m) const { return m.add(ATTR_PRIORITY, big_endian<4>(value)); }

std::expected<void, Error> Priority::get_from(const Message& m) {
  auto v = read_big_endian<4>(m, ATTR_PRIORITY);
  if (!v) return std::unexpected(v.error());
  // Nothing is lost in the cast, because exactly four bytes were read.
  value = static_cast<std::uint32_t>(*v);
  return {};
}

std::expected<void, Error> UseCandidate::add_to(Message& m) const {
  return m.add(ATTR_USE_CANDIDATE, std::span<const std::uint8_t>{});
}

std::expected<void, Error> IceControlling::add_to(Message& m) const {
  return m.add(ATTR_ICE_CONTROLLING, big_endian<8>(tie_breaker));
}

std::expected<void, Error> IceControlling::get_from(const Message& m) {
  auto v = read_big_endian<8>(m, ATTR_ICE_CONTROLLING);
  if (!v) return std::unexpected(v.error());
  tie_breaker = *v;
  return {};
}

std::expected<void, Error> IceControlled::add_to(Message& m) const {
  return m.add(ATTR_ICE_CONTROLLED, big_endian<8>(tie_breaker));
}

// Differs from the IceControlling getter only in the attribute type, so a message carrying the
// other role's attribute gives AttributeNotFound here.
std::expected<void, Error> IceControlled::get_from(const Message& m) {
  auto v = read_big_endian<8>(m, ATTR_ICE_CONTROLLED);
  if (!v) return std::unexpected(v.error());
  tie_breaker = *v;
  return {};
}

}  // namespace tavrin::stun
