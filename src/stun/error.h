#pragma once

// The error values of the STUN message codec.

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::stun {

class Error {
 public:
  enum class Kind : std::uint8_t {
    AttributeNotFound,
    AttributeSizeInvalid,
    AttributeSizeOverflow,
    UnexpectedHeaderEof,
    UnexpectedEof,
    NotStun,
    BadMagicCookie,
    BadFamily,
    IntegrityMismatch,
    FingerprintMismatch,
    FingerprintBeforeIntegrity,
    MessageTooLarge,
  };

  constexpr Error(Kind kind) noexcept : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const noexcept { return kind_; }
  // "attribute not found", "integrity check failed", ...
  std::string_view display() const noexcept;
  // The kind's name: "AttributeNotFound".
  std::string_view debug() const noexcept;
  friend bool operator==(Error, Error) = default;

 private:
  Kind kind_;
};

}  // namespace tavrin::stun

template <>
struct fmt::formatter<tavrin::stun::Error> : fmt::formatter<std::string_view> {
  format_context::iterator format(tavrin::stun::Error e, format_context& ctx) const;
};
