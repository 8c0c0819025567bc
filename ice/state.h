#pragma once

// The agent's connection state (the RTCIceConnectionState of the stack above it).

#include <fmt/core.h>

#include <cstdint>
#include <string_view>

namespace tavrin::ice::state {

// Failed is 5 and Disconnected 6; Completed is never entered.
enum class ConnectionState : std::uint8_t {
  Unspecified = 0,
  New = 1,
  Checking = 2,
  Connected = 3,
  Completed = 4,
  Failed = 5,
  Disconnected = 6,
  Closed = 7,
};

// "Unspecified", "New", "Checking", "Connected", "Completed", "Failed", "Disconnected", "Closed".
std::string_view to_string(ConnectionState s) noexcept;
// A stored byte read back: values above 7 count as Unspecified.
ConnectionState from_byte(std::uint8_t b) noexcept;

}  // namespace tavrin::ice::state

template <>
struct fmt::formatter<tavrin::ice::state::ConnectionState> : fmt::formatter<std::string_view> {
  format_context::iterator format(tavrin::ice::state::ConnectionState s, format_context& ctx) const;
};
