#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tavrin::audio::pipeline::dag {

// Which inbound channels of a receiver one of its ports carries.
struct TapKey {
  struct Channel {  // the channel of exactly this key
    std::string key;
    friend bool operator==(const Channel&, const Channel&) = default;
  };
  struct Prefix {  // the mix of every channel whose key starts with this
    std::string prefix;
    friend bool operator==(const Prefix&, const Prefix&) = default;
  };
  std::variant<Channel, Prefix> variant;
  friend bool operator==(const TapKey&, const TapKey&) = default;
};

}  // namespace tavrin::audio::pipeline::dag
