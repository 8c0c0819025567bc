#include "runtime/errc.h"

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
  return "unknown";
}

}  // namespace tavrin::runtime
