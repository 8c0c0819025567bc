/*
 * Gives candidate types their text and their rank: the words appear in attribute lines and
 * checksum input, and the rank fills the top byte of a computed priority.
 */
#include "ice/candidate/candidate.h"

#include <fmt/format.h>

namespace tavrin::ice::candidate {

std::string_view to_string(CandidateType t) noexcept {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
    // With no default label, a compiler can warn about an enumerator left out here.
    case CandidateType::Unspecified: break;
  }
  return "Unknown candidate type";
}

std::uint32_t preference(CandidateType t) noexcept {
  switch (t) {
    case CandidateType::Host: return 126;
    case CandidateType::PeerReflexive: return 110;
    case CandidateType::ServerReflexive: return 100;
    case CandidateType::Relay:
    // Zero keeps a computed relay priority below those of the three other named types.
    case CandidateType::Unspecified: break;
  }
  return 0;
}

std::string CandidateRelatedAddress::to_string() const { return fmt::format(" related {}:{}", address, port); }

}  // namespace tavrin::ice::candidate

// Out of line so that the header needs only fmt's core.
fmt::format_context::iterator fmt::formatter<tavrin::ice::candidate::CandidateType>::format(
    tavrin::ice::candidate::CandidateType t, format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(tavrin::ice::candidate::to_string(t), ctx);
}
