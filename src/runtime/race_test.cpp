/*
 * Checks that a race picks one winner, leaves the loser's value in its channel, rethrows the
 * winner's exception and ends when its caller is aborted. Each test builds its own Runtime and
 * drives small coroutines through block_on() or spawn(). The timeout test pairs a producer task
 * with a consumer that puts a deadline on each recv(), so a gap in the received sequence would
 * show that a cancelled recv() had taken a value.
 */
#include "runtime/race.h"

#include "runtime/channel.h"
#include "tests/support/runtime_test.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<std::size_t> first_of(Receiver<int>& a, Receiver<int>& b) {
  auto r = co_await race(a.recv(), b.recv());
  co_return r.index();
}

TEST(Race, FirstToCompleteWinsAndOnlyItConsumes) {
  Runtime rt(test::test_options());
  auto [ta, ra] = channel<int>(4);
  auto [tb, rb] = channel<int>(4);
  ASSERT_TRUE(tb.try_send(1));
  EXPECT_EQ(rt.block_on(first_of(ra, rb)), 1u);
  // Both ready: one of them wins, the other value stays.
  ASSERT_TRUE(ta.try_send(10));
  ASSERT_TRUE(tb.try_send(20));
  // The start order is random, so either index is valid; the checks below follow whichever branch
  // won.
  const std::size_t winner = *rt.block_on(first_of(ra, rb));
  auto& left = winner == 0 ? rb : ra;
  EXPECT_EQ(left.try_recv(), winner == 0 ? 20 : 10);
  EXPECT_EQ(ra.try_recv(), std::unexpected(Errc::Empty));
  EXPECT_EQ(rb.try_recv(), std::unexpected(Errc::Empty));
}

boost::asio::awaitable<void> produce(Sender<int> tx, int count) {
  // The pauses run from 200 to 599 microseconds, on both sides of the consumer's 300: i = 0 gives
  // 200, i = 10 gives 200 + 370 = 570.
  for (int i = 0; i < count; ++i) {
    (void)co_await sleep(std::chrono::microseconds(200 + (i * 37) % 400));
    (void)co_await tx.send(i);
  }
}

boost::asio::awaitable<std::vector<int>> consume_with_timeouts(Receiver<int>& rx, int* timeouts) {
  std::vector<int> got;
  for (;;) {
    // The result has two layers: the outer error is the timeout, the inner one a closed channel.
    auto r = co_await with_timeout(300us, rx.recv());
    if (!r) {
      EXPECT_EQ(r.error(), Errc::TimedOut);
      ++*timeouts;
      continue;
    }
    if (!*r) co_return got;  // closed
    got.push_back(**r);
  }
}

TEST(Race, TimeoutRacingAResultLosesNothing) {
  Runtime rt(test::test_options());
  auto [tx, rx] = channel<int>(1);
  constexpr int count = 400;
  // The sender moves into the producer's coroutine, so the channel closes once that ends and the
  // consumer's loop can return.
  auto producer = rt.spawn(produce(std::move(tx), count));
  int timeouts = 0;
  auto got = rt.block_on(consume_with_timeouts(rx, &timeouts));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ((*got)[static_cast<std::size_t>(i)], i);
  EXPECT_GT(timeouts, 0);  // the races really happened
  EXPECT_TRUE(std::move(producer).blocking_join());
}

// The co_return makes this a coroutine, so the exception is raised inside the race and not while
// its arguments are built.
boost::asio::awaitable<int> fails() {
  throw std::runtime_error("branch failed");
  co_return 0;
}

boost::asio::awaitable<bool> winner_throws() {
  try {
    (void)co_await race(fails(), sleep(1h));
  } catch (const std::runtime_error& e) {
    co_return std::string(e.what()) == "branch failed";
  }
  co_return false;
}

TEST(Race, WinningExceptionIsRethrown) {
  Runtime rt(test::test_options());
  EXPECT_EQ(rt.block_on(winner_throws()), true);
}

boost::asio::awaitable<std::size_t> race_two_sleeps() {
  auto r = co_await race(sleep(1h), sleep(1h), sleep(1h));
  co_return r.index();
}

TEST(Race, AbortingTheCallerCancelsEveryBranch) {
  Runtime rt(test::test_options());
  auto t = rt.spawn(race_two_sleeps());
  // One parked wait per sleep; an earlier abort could end the task before the race had begun.
  ASSERT_TRUE(test::wait_until_parked(3));
  t.abort();
  auto r = std::move(t).blocking_join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinError::Kind::Aborted);
}

}  // namespace
}  // namespace tavrin::runtime
