/*
 * Turns STUN error kinds into text in two forms, a sentence for people and the bare enumerator
 * name for diagnostics. Both come from string literals, so the returned views stay valid after the
 * Error is gone and nothing is allocated. The fmt formatter at the end uses the sentence form.
 */
#include "stun/error.h"

#include <fmt/format.h>

namespace tavrin::stun {

std::string_view Error::display() const noexcept {
  // There is no default case, so a compiler with switch warnings enabled can point out a kind
  // added to the enum but not here. The switch in debug() needs the same addition.
  switch (kind_) {
    case Kind::AttributeNotFound: return "attribute not found";
    case Kind::AttributeSizeInvalid: return "attribute size is invalid";
    case Kind::AttributeSizeOverflow: return "attribute size overflow";
    case Kind::UnexpectedHeaderEof: return "unexpected EOF: not enough bytes to read header";
    // Message::decode also returns this kind when an attribute runs past the end of the message.
    case Kind::UnexpectedEof: return "unexpected EOF: message is shorter than its length field";
    case Kind::NotStun: return "not a STUN message: first two bits are not zero";
    case Kind::BadMagicCookie: return "invalid magic cookie";
    case Kind::BadFamily: return "bad address family";
    case Kind::IntegrityMismatch: return "integrity check failed";
    case Kind::FingerprintMismatch: return "fingerprint check failed";
    case Kind::FingerprintBeforeIntegrity: return "FINGERPRINT before MESSAGE-INTEGRITY attribute";
    case Kind::MessageTooLarge: return "message too large";
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return "unknown STUN error";
}

std::string_view Error::debug() const noexcept {
  switch (kind_) {
    case Kind::AttributeNotFound: return "AttributeNotFound";
    case Kind::AttributeSizeInvalid: return "AttributeSizeInvalid";
    case Kind::AttributeSizeOverflow: return "AttributeSizeOverflow";
    case Kind::UnexpectedHeaderEof: return "UnexpectedHeaderEof";
    case Kind::UnexpectedEof: return "UnexpectedEof";
    case Kind::NotStun: return "NotStun";
    case Kind::BadMagicCookie: return "BadMagicCookie";
    case Kind::BadFamily: return "BadFamily";
    case Kind::IntegrityMismatch: return "IntegrityMismatch";
    case Kind::FingerprintMismatch: return "FingerprintMismatch";
    case Kind::FingerprintBeforeIntegrity: return "FingerprintBeforeIntegrity";
    case Kind::MessageTooLarge: return "MessageTooLarge";
  }
  return "Unknown";
}

}  // namespace tavrin::stun

// Out of line so that the header needs only fmt's core.
fmt::format_context::iterator fmt::formatter<tavrin::stun::Error>::format(tavrin::stun::Error e,
                                                                          format_context& ctx) const {
  // Delegating to the string_view formatter makes width and alignment options work for errors too.
  return fmt::formatter<std::string_view>::format(e.display(), ctx);
}
