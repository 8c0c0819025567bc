/*
 * Checks the byte accounting at its exact limits, then what a reader sees when its buffer is too
 * small or the packet buffer closes under it. The limits are tested with plain writes and no
 * runtime; the reads run as coroutines through read_all(), which turns results into strings so
 * that data and errors compare alike.
 */
#include "runtime/packet_buffer.h"

#include "runtime/runtime.h"
#include "tests/support/runtime_test.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::runtime {
namespace {

using Kind = PacketBufferError::Kind;

TEST(PacketBuffer, LimitsTable) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // written in order
    std::vector<bool> accepted;
  };
  // 1,000,000 bytes in all, each packet counted with 2 bytes more; 65,535 bytes per packet.
  const Case cases[] = {
      {"largest packet", {65'535}, {true}},
      {"one byte too large", {65'536}, {false}},
      {"exactly full", {65'535, 65'535, 65'535, 65'535, 65'535, 65'535, 65'535, 65'535, 65'535, 65'535, 65'535,
                        65'535, 65'535, 65'535, 65'535, 16'943},
       {true, true, true, true, true, true, true, true, true, true, true, true, true, true, true, true}},
      {"one byte past full", {65'535, 65'535, 65'535, 65'535, 65'535, 65'535, 65'535, 65'535, 65'535, 65'535, 65'535,
                              65'535, 65'535, 65'535, 65'535, 16'944, 0},
       {true, true, true, true, true, true, true, true, true, true, true, true, true, true, true, false, true}},
  };
  // Fifteen largest packets cost 15 * 65,537 = 983,055 and leave 16,945 bytes. A packet of 16,943
  // costs exactly that; one of 16,944 is a byte over and refused, yet the empty packet after it
  // costs 2 and still fits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketBuffer buf;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      std::vector<std::uint8_t> p(c.sizes[i]);
      auto r = buf.write(p);
      EXPECT_EQ(r.has_value(), c.accepted[i]) << i;
    }
  }
  PacketBuffer buf;
  std::vector<std::uint8_t> big(65'536);
  // The table only shows that a write was refused; this pins the reason, since 65,537 would also
  // be below the total limit.
  EXPECT_EQ(buf.write(big).error().kind, Kind::TooLarge);
}

boost::asio::awaitable<std::vector<std::string>> read_all(PacketBuffer& buf, std::size_t cap, int n) {
  std::vector<std::string> out;
  std::vector<std::uint8_t> dst(cap);
  for (int i = 0; i < n; ++i) {
    auto r = co_await buf.read(dst);
    // dst is reused between reads, so only the first *r bytes belong to this packet; after the cut
    // 300-byte one, "ok" is followed by leftover x bytes.
    out.push_back(r ? std::string(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(*r))
                    : std::string("error: ") + std::string(r.error().display()));
  }
  co_return out;
}

TEST(PacketBuffer, ShortReadLosesTheRestAndCloseEndsAWaitingRead) {
  Runtime rt(test::test_options());
  PacketBuffer buf;
  ASSERT_TRUE(buf.write(std::vector<std::uint8_t>(300, 'x')));
  ASSERT_TRUE(buf.write(std::vector<std::uint8_t>{'o', 'k'}));
  auto got = rt.block_on(read_all(buf, 100, 2));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0], "error: short buffer");
  EXPECT_EQ((*got)[1], "ok");
  EXPECT_EQ(buf.stored_bytes(), 0u);

  auto waiting = rt.spawn(read_all(buf, 100, 1));
  // Closing only once the read is parked makes close() wake a waiter, rather than be noticed by
  // the check before the wait.
  ASSERT_TRUE(test::wait_until_parked(1));
  buf.close();
  auto closed = std::move(waiting).blocking_join();
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)[0], "error: packet buffer closed");
  EXPECT_EQ(buf.write(std::vector<std::uint8_t>{1}).error().kind, Kind::Closed);
}

}  // namespace
}  // namespace tavrin::runtime
