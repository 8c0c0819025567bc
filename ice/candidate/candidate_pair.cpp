/*
 * Gives a candidate pair its state names, its combined priority, its log text and its send path.
 * The priority is worked out afresh on each call from both candidates and the current role, so a
 * role change shows up in the next call.
 */
#include "ice/candidate/candidate_pair.h"

#include <algorithm>

namespace tavrin::ice::candidate {

std::string_view to_string(CandidatePairState s) noexcept {
  switch (s) {
    case CandidatePairState::Waiting: return "waiting";
    case CandidatePairState::InProgress: return "in-progress";
    case CandidatePairState::Failed: return "failed";
    case CandidatePairState::Succeeded: return "succeeded";
    // No default case, so a new enumerator can draw a compiler warning; this one shares the
    // fallback below.
    case CandidatePairState::Unspecified: break;
  }
  return "unspecified";
}

CandidatePair::CandidatePair(std::shared_ptr<Candidate> local_candidate, std::shared_ptr<Candidate> remote_candidate,
                             bool controlling)
    : remote(std::move(remote_candidate)), local(std::move(local_candidate)), ice_role_controlling(controlling) {}

std::uint64_t CandidatePair::priority() const {
  // Loaded once, so that g and d come from the same role even if another task flips it meanwhile.
  const bool controlling = ice_role_controlling.load();
  const std::uint64_t g = controlling ? local->priority() : remote->priority();
  const std::uint64_t d = controlling ? remote->priority() : local->priority();
  // With g = 2 and d = 1 this is 4294967295 + 4 + 1 = 4294967300; with the two swapped it is
  // 4294967299.
  return ((std::uint64_t{1} << 32) - 1) * std::min(g, d) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

std::string CandidatePair::to_string() const {
  return fmt::format("prio {} (local, prio {}) {} <-> {} (remote, prio {})", priority(), local->priority(),
                     local->to_string(), remote->to_string(), remote->priority());
}

boost::asio::awaitable<std::expected<std::size_t, error::Error>> CandidatePair::write(
    std::span<const std::uint8_t> bytes) const {
  // Held here so that the candidates outlive the send even if the pair goes meanwhile.
  const auto from = local;
  const auto to = remote;
  co_return co_await from->write_to(bytes, *to);
}

}  // namespace tavrin::ice::candidate
