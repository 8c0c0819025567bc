#pragma once

// DATA (0x0013): the bytes as the value, unchanged (the codec pads the attribute). A missing
// attribute leaves the bytes as they were.

#include "stun/message.h"

#include <cstdint>
#include <vector>

namespace tavrin::turn::proto::data {

struct Data final : stun::Setter, stun::Getter {
  Data() = default;
  explicit Data(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}

  std::expected<void, stun::Error> add_to(stun::Message& m) const override { return m.add(stun::ATTR_DATA, bytes); }
  std::expected<void, stun::Error> get_from(const stun::Message& m) override;

  std::vector<std::uint8_t> bytes;
};

}  // namespace tavrin::turn::proto::data
