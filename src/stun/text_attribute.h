#pragma once

// The text attributes: USERNAME (under 513 bytes), REALM, NONCE and SOFTWARE (under 128
// characters, at most 763 bytes) — RFC 5389 §15.3, 15.7, 15.8, 15.10. Longer texts fail with
// AttributeSizeOverflow both when written and when read.

#include "stun/message.h"

#include <string>

namespace tavrin::stun {

class TextAttribute : public Setter, public Getter {
 public:
  TextAttribute(AttrType type, std::string t) : type_(type), text(std::move(t)) {}

  std::expected<void, Error> add_to(Message& m) const override;
  std::expected<void, Error> get_from(const Message& m) override;
  AttrType type() const noexcept { return type_; }

 private:
  AttrType type_;

 public:
  std::string text;
};

struct Username final : TextAttribute {
  explicit Username(std::string t = {}) : TextAttribute(ATTR_USERNAME, std::move(t)) {}
};
struct Realm final : TextAttribute {
  explicit Realm(std::string t = {}) : TextAttribute(ATTR_REALM, std::move(t)) {}
};
struct Nonce final : TextAttribute {
  explicit Nonce(std::string t = {}) : TextAttribute(ATTR_NONCE, std::move(t)) {}
};
struct Software final : TextAttribute {
  explicit Software(std::string t = {}) : TextAttribute(ATTR_SOFTWARE, std::move(t)) {}
};

}  // namespace tavrin::stun
