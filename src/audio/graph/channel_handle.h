#pragma once

// Channel handles: "chN" names channel N (from 1), "stN" the pair N, N + 1. N is unsigned
// decimal with an optional leading "+", at least one digit, no overflow.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::audio::graph {

struct ChannelRoute {
  enum class Kind : std::uint8_t { Mono, Stereo };
  std::size_t first;  // N - 1, wrapping: "ch0" routes beyond every channel and so adds nothing
  Kind kind;
  friend bool operator==(const ChannelRoute&, const ChannelRoute&) = default;
};

// The route of an edge's target handle; none for any other handle, or no handle.
std::optional<ChannelRoute> target_route(std::optional<std::string_view> handle);

}  // namespace tavrin::audio::graph
