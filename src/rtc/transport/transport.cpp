/*
 * Gives a transport state its lower-case name as a view of a literal; a value outside the
 * enumerators reads as "new".
 */
#include "rtc/transport/transport.h"

namespace tavrin::rtc {

std::string_view to_string(TransportState state) noexcept {
  switch (state) {
    case TransportState::New: return "new";
    case TransportState::Connecting: return "connecting";
    case TransportState::Connected: return "connected";
    case TransportState::Failed: return "failed";
    case TransportState::Closed: return "closed";
  }
  return "new";
}

}  // namespace tavrin::rtc
