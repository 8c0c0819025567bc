#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string_view>

namespace tavrin::runtime {

// Why a wait of the runtime's primitives ended without its result.
enum class Errc : std::uint8_t {
  Closed,    // the other side is gone or closed, and nothing is left to take
  Aborted,   // the waiting operation was cancelled (its task aborted, or it lost a race)
  TimedOut,  // a time limit passed first
  Empty,     // try_* only: nothing there right now
  Full,      // try_* only: no room right now
  Lagged,    // broadcast only: the receiver fell behind and skipped messages
};

// "channel closed", "operation aborted", "timed out", "empty", "full", "lagged".
std::string_view to_string(Errc e) noexcept;

}  // namespace tavrin::runtime

template <>
struct fmt::formatter<tavrin::runtime::Errc> : fmt::formatter<std::string_view> {
  format_context::iterator format(tavrin::runtime::Errc e, format_context& ctx) const;
};
