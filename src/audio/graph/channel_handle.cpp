/*
 * Turns a handle into a route: a two-letter prefix picks mono or stereo, and the digits after it,
 * less one, give the first channel, so "st3" starts at index 2.
 */
#include "audio/graph/channel_handle.h"

#include <limits>

namespace tavrin::audio::graph {

namespace {

std::optional<std::size_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Checked before multiplying, because unsigned overflow would wrap silently; the division
    // rounds down, so the largest std::size_t itself is still accepted.
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<ChannelRoute> target_route(std::optional<std::string_view> handle) {
  if (!handle || handle->size() < 2) return std::nullopt;
  ChannelRoute::Kind kind;
  if (handle->starts_with("st")) {
    kind = ChannelRoute::Kind::Stereo;
  } else if (handle->starts_with("ch")) {
    kind = ChannelRoute::Kind::Mono;
  } else {
    return std::nullopt;
  }
  std::optional<std::size_t> n = parse_number(handle->substr(2));
  if (!n) return std::nullopt;
  return ChannelRoute{*n - 1, kind};
}

}  // namespace tavrin::audio::graph
