#include "runtime/time.h"

#include "tests/support/runtime_test.h"

#include <gtest/gtest.h>

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<std::pair<Clock::time_point, Clock::time_point>> two_ticks(Interval& iv) {
  auto a = co_await iv.tick();
  auto b = co_await iv.tick();
  co_return std::pair{*a, *b};
}

TEST(Interval, FirstTickAtOnceAndMissedTicksAreSkipped) {
  Runtime rt(test::test_options());
  const auto period = 50ms;
  const auto start = Clock::now() - 10 * period - period / 2;
  Interval iv(start, period);
  const auto before = Clock::now();
  auto ticks = rt.block_on(two_ticks(iv));
  ASSERT_TRUE(ticks);
  EXPECT_EQ(ticks->first, start);
  // The second tick is the first grid point after the late first one, not start + period.
  EXPECT_GT(ticks->second, before);
  EXPECT_EQ((ticks->second - start) % period, Clock::duration::zero());
  EXPECT_LE(ticks->second, Clock::now());  // and it did wait for it
}

}  // namespace
}  // namespace tavrin::runtime
