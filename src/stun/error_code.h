#pragma once

// ERROR-CODE (RFC 5389 §15.6): a code of 300-699 written as class (hundreds) and number, and a
// reason phrase of at most 763 bytes.

#include "stun/message.h"

#include <string>

namespace tavrin::stun {

class ErrorCodeAttribute : public Setter, public Getter {
 public:
  ErrorCodeAttribute() = default;
  ErrorCodeAttribute(std::uint16_t code_, std::string reason_) : code(code_), reason(std::move(reason_)) {}

  std::expected<void, Error> add_to(Message& m) const override;
  std::expected<void, Error> get_from(const Message& m) override;

  std::uint16_t code = 0;
  std::string reason;
};

}  // namespace tavrin::stun
