/*
 * Checks the pair priority for both roles and at its upper limit, the state a new pair starts in,
 * its text form and some state names. Candidates are made by parsing candidate lines, so no
 * sockets are involved.
 */
#include "ice/candidate/candidate_pair.h"

#include "ice/candidate/candidate_base.h"

#include <gtest/gtest.h>

namespace tavrin::ice::candidate {
namespace {

// The line has to be a valid candidate, as the result is dereferenced without a check.
std::shared_ptr<Candidate> parse(std::string_view line) { return *candidate_base::unmarshal_candidate(line); }

TEST(CandidatePair, PriorityPutsTheControllingSideFirst) {
  auto local = parse("1 1 udp 0 192.0.2.1 5000 typ host");
  auto remote = parse("2 1 udp 0 203.0.113.7 6000 typ srflx raddr 0.0.0.0 rport 6000");
  const std::uint64_t g = local->priority();   // host
  const std::uint64_t d = remote->priority();  // srflx, lower
  // The lines carry priority 0, yet the values follow the RFC 8445 formula: 126 x 2^24 + 65535 x
  // 2^8 + 255 for host, and 100 in place of 126 for srflx.
  ASSERT_EQ(g, 2130706431u);
  ASSERT_EQ(d, 1694498815u);

  // (2^32 - 1) x 1694498815 + 2 x 2130706431, plus 1 on the controlling side.
  CandidatePair controlling(local, remote, true);
  EXPECT_EQ(controlling.priority(), 7277816996102668288u);
  // The role alone swaps g and d; min and max stay the same, so just the final 1 is lost.
  CandidatePair controlled(local, remote, false);
  EXPECT_EQ(controlled.priority(), 7277816996102668287u);

  EXPECT_EQ(controlling.state(), CandidatePairState::Waiting);
  EXPECT_FALSE(controlling.nominated.load());
  EXPECT_EQ(controlling.binding_request_count.load(), 0);
  EXPECT_EQ(controlling.to_string(),
            fmt::format("prio {} (local, prio {}) udp4 host 192.0.2.1:5000 <-> udp4 srflx 203.0.113.7:6000 related "
                        "0.0.0.0:6000 (remote, prio {})",
                        controlling.priority(), g, d));
}

TEST(CandidatePair, LargestPriorityFitsIn64Bits) {
  auto top = parse("1 1 udp 4294967295 192.0.2.1 5000 typ host");
  // With p = 2^32 - 1 on both sides there is no extra 1, and p x p + 2p = p x (p + 2) = 2^64 - 1,
  // which just avoids wrapping.
  CandidatePair pair(top, top, true);
  EXPECT_EQ(pair.priority(), 18446744073709551615u);  // 2^64 - 1
}

TEST(CandidatePair, StateNames) {
  EXPECT_EQ(to_string(CandidatePairState::InProgress), "in-progress");
  EXPECT_EQ(to_string(CandidatePairState::Succeeded), "succeeded");
}

}  // namespace
}  // namespace tavrin::ice::candidate
