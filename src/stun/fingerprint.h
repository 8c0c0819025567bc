#pragma once

// FINGERPRINT (RFC 5389 §15.5): CRC-32 of the message up to the attribute, XOR 0x5354554E, with
// the header's length counting the attribute. Always the last attribute.

#include "stun/message.h"

namespace tavrin::stun {

class Fingerprint final : public Setter {
 public:
  std::expected<void, Error> add_to(Message& m) const override;
  // AttributeNotFound, AttributeSizeInvalid or FingerprintMismatch.
  static std::expected<void, Error> check(const Message& m);
};

}  // namespace tavrin::stun
