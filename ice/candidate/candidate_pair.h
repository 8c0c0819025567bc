#pragma once

// A pair of a local and a remote candidate (RFC 8445 §6.1.2). Its candidates never change; the
// request count, state, role and nomination flag are atomics written by the checking and
// nominating tasks while others read them.

#include "ice/candidate/candidate.h"

#include <atomic>

namespace tavrin::ice::candidate {

enum class CandidatePairState : std::uint8_t { Unspecified = 0, Waiting = 1, InProgress = 2, Failed = 3, Succeeded = 4 };

// "unspecified", "waiting", "in-progress", "failed", "succeeded".
std::string_view to_string(CandidatePairState s) noexcept;

class CandidatePair {
 public:
  // A new pair: no requests sent, Waiting, not nominated; `controlling` is the agent's role now
  // (a role conflict changes it later, and with it the priority).
  CandidatePair(std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote, bool controlling);

  // (2^32 - 1)·min(G, D) + 2·max(G, D) + (G > D ? 1 : 0), G being the controlling side's
  // candidate priority. RFC 8445 §6.1.2.3 has 2^32 as the factor; only local ordering uses it.
  std::uint64_t priority() const;
  // "prio {} (local, prio {}) {} <-> {} (remote, prio {})".
  std::string to_string() const;
  // The local candidate's write_to towards the remote one.
  boost::asio::awaitable<std::expected<std::size_t, error::Error>> write(std::span<const std::uint8_t> bytes) const;

  CandidatePairState state() const noexcept { return static_cast<CandidatePairState>(state_.load()); }
  void set_state(CandidatePairState s) noexcept { state_.store(static_cast<std::uint8_t>(s)); }

  const std::shared_ptr<Candidate> remote;
  const std::shared_ptr<Candidate> local;
  std::atomic<std::uint16_t> binding_request_count{0};
  std::atomic<bool> ice_role_controlling;
  std::atomic<bool> nominated{false};

 private:
  std::atomic<std::uint8_t> state_{static_cast<std::uint8_t>(CandidatePairState::Waiting)};
};

}  // namespace tavrin::ice::candidate
