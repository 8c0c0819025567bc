#pragma once

// MESSAGE-INTEGRITY (RFC 5389 §15.4): HMAC-SHA1 over the message up to the attribute, with the
// header's length counting the attribute itself. Short-term credentials use the password as the
// key; long-term ones MD5(username ":" realm ":" password) (§15.4; the texts are taken as given,
// without SASLprep — the credentials this system handles are ASCII).
//
// Written before FINGERPRINT (adding it after one fails); check() accepts a FINGERPRINT that
// follows it. The key is secret: never log a MessageIntegrity.

#include "stun/message.h"

#include <string_view>
#include <vector>

namespace tavrin::stun {

class MessageIntegrity final : public Setter {
 public:
  static MessageIntegrity short_term(std::string_view password);
  static MessageIntegrity long_term(std::string_view username, std::string_view realm, std::string_view password);

  std::expected<void, Error> add_to(Message& m) const override;
  // AttributeNotFound, AttributeSizeInvalid or IntegrityMismatch.
  std::expected<void, Error> check(const Message& m) const;

  const std::vector<std::uint8_t>& key() const noexcept { return key_; }

 private:
  explicit MessageIntegrity(std::vector<std::uint8_t> key) : key_(std::move(key)) {}
  std::vector<std::uint8_t> key_;
};

}  // namespace tavrin::stun
