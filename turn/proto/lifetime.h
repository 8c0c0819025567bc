#pragma once

// LIFETIME (0x000D): whole seconds as 32 bits, big-endian. The sub-second part is dropped when
// written (600.9 s is written as 600); a value of any length but 4 is a size error when read.

#include "stun/message.h"

#include <chrono>
#include <cstdint>

namespace tavrin::turn::proto::lifetime {

struct Lifetime final : stun::Setter, stun::Getter {
  Lifetime() = default;
  explicit Lifetime(std::chrono::nanoseconds d) : duration(d) {}

  std::expected<void, stun::Error> add_to(stun::Message& m) const override;
  std::expected<void, stun::Error> get_from(const stun::Message& m) override;

  std::chrono::nanoseconds duration{0};
};

}  // namespace tavrin::turn::proto::lifetime
