#include "ice/candidate/candidate_pair.h"

#include "ice/candidate/candidate_base.h"

#include <gtest/gtest.h>

namespace tavrin::ice::candidate {
namespace {

std::shared_ptr<Candidate> parse(std::string_view line) { return *candidate_base::unmarshal_candidate(line); }

TEST(CandidatePair, PriorityPutsTheControllingSideFirst) {
  auto local = parse("1 1 udp 0 192.0.2.1 5000 typ host");
  auto remote = parse("2 1 udp 0 203.0.113.7 6000 typ srflx raddr 0.0.0.0 rport 6000");
  const std::uint64_t g = local->priority();   // host
  const std::uint64_t d = remote->priority();  // srflx, lower
  ASSERT_GT(g, d);
  const std::uint64_t factor = (std::uint64_t{1} << 32) - 1;

  CandidatePair controlling(local, remote, true);
  EXPECT_EQ(controlling.priority(), factor * d + 2 * g + 1);
  CandidatePair controlled(local, remote, false);
  EXPECT_EQ(controlled.priority(), factor * d + 2 * g);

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
  CandidatePair pair(top, top, true);
  EXPECT_EQ(pair.priority(), ((std::uint64_t{1} << 32) - 1) * 0xFFFFFFFFull + 2 * 0xFFFFFFFFull);
}

TEST(CandidatePair, StateNames) {
  EXPECT_EQ(to_string(CandidatePairState::InProgress), "in-progress");
  EXPECT_EQ(to_string(CandidatePairState::Succeeded), "succeeded");
}

}  // namespace
}  // namespace tavrin::ice::candidate
