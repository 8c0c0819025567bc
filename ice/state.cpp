/*
 * Names connection states for logs and fmt, and turns a stored byte back into a state.
 */
#include "ice/state.h"

#include <fmt/format.h>

namespace tavrin::ice::state {

std::string_view to_string(ConnectionState s) noexcept {
  switch (s) {
    case ConnectionState::New: return "New";
    case ConnectionState::Checking: return "Checking";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Completed: return "Completed";
    case ConnectionState::Failed: return "Failed";
    case ConnectionState::Disconnected: return "Disconnected";
    case ConnectionState::Closed: return "Closed";
    // Breaks out instead of returning, so a value outside the enum also reads "Unspecified".
    case ConnectionState::Unspecified: break;
  }
  return "Unspecified";
}

ConnectionState from_byte(std::uint8_t b) noexcept {
  // 7 is Closed, the highest state; 8 and above must not reach the cast.
  return b > 7 ? ConnectionState::Unspecified : static_cast<ConnectionState>(b);
}

}  // namespace tavrin::ice::state

// Out of line so that the header needs only fmt's core.
fmt::format_context::iterator fmt::formatter<tavrin::ice::state::ConnectionState>::format(
    tavrin::ice::state::ConnectionState s, format_context& ctx) const {
  // Uses to_string, so formatted output and direct calls give the same names.
  return fmt::formatter<std::string_view>::format(tavrin::ice::state::to_string(s), ctx);
}
