#pragma once

// The STUN attributes of ICE connectivity checks (RFC 8445 §16.1): PRIORITY, USE-CANDIDATE,
// ICE-CONTROLLED and ICE-CONTROLLING. Each is written with its value in network byte order and
// read back by its getter (a length other than the attribute's own is AttributeSizeInvalid).

#include "stun/message.h"

#include <cstdint>

namespace tavrin::stun {

class Priority final : public Setter, public Getter {
 public:
  Priority() = default;
  explicit Priority(std::uint32_t v) : value(v) {}
  std::expected<void, Error> add_to(Message& m) const override;
  std::expected<void, Error> get_from(const Message& m) override;
  std::uint32_t value = 0;
};

// No value: its presence is the nomination.
class UseCandidate final : public Setter {
 public:
  std::expected<void, Error> add_to(Message& m) const override;
};

class IceControlling final : public Setter, public Getter {
 public:
  IceControlling() = default;
  explicit IceControlling(std::uint64_t t) : tie_breaker(t) {}
  std::expected<void, Error> add_to(Message& m) const override;
  std::expected<void, Error> get_from(const Message& m) override;
  std::uint64_t tie_breaker = 0;
};

class IceControlled final : public Setter, public Getter {
 public:
  IceControlled() = default;
  explicit IceControlled(std::uint64_t t) : tie_breaker(t) {}
  std::expected<void, Error> add_to(Message& m) const override;
  std::expected<void, Error> get_from(const Message& m) override;
  std::uint64_t tie_breaker = 0;
};

}  // namespace tavrin::stun
