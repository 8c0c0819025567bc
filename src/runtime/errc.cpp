/*
 * Turns the wait outcomes into fixed text and lets fmt print them through that text.
 */
#include "runtime/errc.h"

#include <fmt/format.h>

namespace tavrin::runtime {

std::string_view to_string(Errc e) noexcept {
  switch (e) {
    case Errc::Closed: return "channel closed";
    case Errc::Aborted: return "operation aborted";
    case Errc::TimedOut: return "timed out";
    case Errc::Empty: return "empty";
    case Errc::Full: return "full";
    case Errc::Lagged: return "lagged";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

}  // namespace tavrin::runtime

// Out of line so that the header needs only fmt's core.
fmt::format_context::iterator fmt::formatter<tavrin::runtime::Errc>::format(tavrin::runtime::Errc e,
                                                                            format_context& ctx) const {
  // Delegating to the string_view formatter keeps its format specs, so width and alignment work on
  // an Errc too.
  return fmt::formatter<std::string_view>::format(tavrin::runtime::to_string(e), ctx);
}
