// A session description arrives from the remote peer through signaling: any text must parse or be
// refused with a text, never crash, and what parses must write out as a description that parses
// back to the same session (a description that names no DTLS role is written as an offer's).

#include "rtc/sdp/session_description.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin::rtc;
  const auto parsed = parse_sdp(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) {
    if (parsed.error().empty()) std::abort();
    return 0;
  }
  const auto again = parse_sdp(write_sdp(*parsed));
  if (!again || again->ice_ufrag != parsed->ice_ufrag || again->ice_pwd != parsed->ice_pwd ||
      again->fingerprint != parsed->fingerprint || again->setup != parsed->setup.value_or(DtlsSetup::Actpass) ||
      again->mid != parsed->mid || again->sctp_port != parsed->sctp_port ||
      again->max_message_size != parsed->max_message_size || again->candidates != parsed->candidates ||
      again->end_of_candidates != parsed->end_of_candidates) {
    std::abort();
  }
  return 0;
}
