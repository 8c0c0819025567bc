/*
 * Checks that a slot delivers its value once, tells one side when the other is gone, and survives
 * a wait cut short by a time limit or an abort. The tests with a Runtime receive through a
 * reference, so the receiver outlives the waiting coroutine and can be probed with try_recv()
 * afterwards.
 */
#include "runtime/oneshot.h"

#include "runtime/race.h"
#include "tests/support/runtime_test.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<std::expected<int, Errc>> recv_one(OneshotReceiver<int>& rx) { co_return co_await rx.recv(); }

TEST(Oneshot, ReplyFromAPlainThread) {
  Runtime rt(test::test_options());
  auto [tx, rx] = oneshot<int>();
  std::jthread answerer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(std::move(tx).send(42));
  });
  EXPECT_EQ(rt.block_on(recv_one(rx)), 42);
  EXPECT_EQ(rx.try_recv(), std::unexpected(Errc::Closed));  // taken once
}

TEST(Oneshot, SenderGoneUnsentIsClosedAndReceiverGoneRefusesTheAnswer) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.try_recv(), std::unexpected(Errc::Empty));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.blocking_recv(), std::unexpected(Errc::Closed));

  auto [tx2, rx2] = oneshot<int>();
  EXPECT_FALSE(tx2.is_closed());
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(tx2.is_closed());
  // The refused value travels back as the error, so the caller still has its 7.
  EXPECT_EQ(std::move(tx2).send(7), std::unexpected(7));
}

boost::asio::awaitable<std::expected<std::expected<int, Errc>, Errc>> recv_within(OneshotReceiver<int>& rx,
                                                                                  Clock::duration limit) {
  co_return co_await with_timeout(limit, rx.recv());
}

TEST(Oneshot, CallerThatGaveUpLeavesTheLateAnswerInPlace) {
  Runtime rt(test::test_options());
  auto [tx, rx] = oneshot<int>();
  auto r = rt.block_on(recv_within(rx, 5ms));
  ASSERT_TRUE(r);
  // Here r is the outcome of block_on and *r that of the time limit; a value inside *r would be
  // recv()'s own result.
  EXPECT_EQ(*r, std::unexpected(Errc::TimedOut));
  EXPECT_TRUE(std::move(tx).send(1));
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(Oneshot, AbortWhileWaiting) {
  Runtime rt(test::test_options());
  auto [tx, rx] = oneshot<int>();
  auto t = rt.spawn(recv_one(rx));
  ASSERT_TRUE(test::wait_until_parked(1));
  t.abort();
  EXPECT_EQ(std::move(t).blocking_join().error().kind, JoinError::Kind::Aborted);
  // Only the waiting task ended; rx is still alive here, so send() stores the 3 instead of
  // refusing it.
  EXPECT_TRUE(std::move(tx).send(3));
  EXPECT_EQ(rx.try_recv(), 3);
}

}  // namespace
}  // namespace tavrin::runtime
