/*
 * Exercises the broadcast channel through spawned coroutines and through direct try_recv() calls.
 * The coroutine tests move a receiver into a task, send or drop the sender from the test thread,
 * then join the task for its result. The direct tests need no runtime, which makes the buffer
 * positions exact.
 */
#include "runtime/broadcast.h"

#include "tests/support/runtime_test.h"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

namespace tavrin::runtime {
namespace {

// Takes the receiver by value, so the receiver goes away with the coroutine. A -1 at the end marks
// any ending other than Closed, which makes a lag show up as a wrong vector.
boost::asio::awaitable<std::vector<int>> collect(BroadcastReceiver<int> rx) {
  std::vector<int> got;
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) {
      if (v.error().reason == Errc::Closed) co_return got;
      got.push_back(-1);
      co_return got;
    }
    got.push_back(*v);
  }
}

TEST(Broadcast, EveryReceiverGetsEveryValueThenClosed) {
  Runtime rt(test::test_options());
  auto [tx, rx] = broadcast<int>(16);
  // Subscribed before the first send, so both receivers start at sequence number 0.
  auto rx2 = tx.subscribe();
  auto a = rt.spawn(collect(std::move(rx)));
  auto b = rt.spawn(collect(std::move(rx2)));
  // Ten values fit in the 16 slots, so neither receiver can lag however slowly its task runs.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(tx.send(i), 2u);
  { auto gone = std::move(tx); }
  const std::vector<int> want{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(std::move(a).blocking_join(), want);
  EXPECT_EQ(std::move(b).blocking_join(), want);
}

boost::asio::awaitable<Errc> recv_reason(BroadcastReceiver<std::monostate> rx) {
  auto v = co_await rx.recv();
  // recv() waits instead of returning Empty, so Empty is free to mean that a value arrived.
  co_return v ? Errc::Empty : v.error().reason;
}

TEST(Broadcast, DroppingTheSenderWakesAUnitWaiter) {
  Runtime rt(test::test_options());
  auto [tx, rx] = broadcast<std::monostate>(1);
  auto t = rt.spawn(recv_reason(std::move(rx)));
  ASSERT_TRUE(test::wait_until_parked(1));
  EXPECT_FALSE(t.is_finished());
  { auto gone = std::move(tx); }
  EXPECT_EQ(std::move(t).blocking_join(), Errc::Closed);
}

TEST(Broadcast, LaggingReceiverSkipsToTheOldestKept) {
  auto [tx, rx] = broadcast<int>(2);
  // With two slots and five sends, the oldest kept value is number 5 - 2 = 3. The receiver still
  // stands at 0, so it misses 0, 1 and 2, and then reads 3 and 4.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().reason, Errc::Lagged);
  EXPECT_EQ(lag.error().skipped, 3u);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv().error().reason, Errc::Empty);
  // Starts at sequence number 5, past everything buffered, so the next send is the first value it
  // sees.
  auto late = rx.resubscribe();
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(late.try_recv(), 5);
}

TEST(Broadcast, SendWithoutReceiversHandsTheValueBack) {
  auto [tx, rx] = broadcast<int>(1);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(9), std::unexpected(9));
}

TEST(Broadcast, AbortWhileWaiting) {
  Runtime rt(test::test_options());
  auto [tx, rx] = broadcast<int>(4);
  auto rx_kept = tx.subscribe();
  auto t = rt.spawn(collect(std::move(rx)));
  ASSERT_TRUE(test::wait_until_parked(1));
  t.abort();
  EXPECT_EQ(std::move(t).blocking_join().error().kind, JoinError::Kind::Aborted);
  EXPECT_EQ(tx.send(1), 1u);  // the aborted task's receiver is gone with it
  EXPECT_EQ(rx_kept.try_recv(), 1);
}

}  // namespace
}  // namespace tavrin::runtime
