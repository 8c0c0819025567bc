/*
 * Checks the channel's closing, ordering, capacity and abort rules with coroutine, blocking and
 * non-waiting calls. Small capacities force senders to wait, and the tests park a task before they
 * close or abort it, so that the wake-up path is what gets tested. Handles are dropped by moving
 * them into a short-lived local, since a structured binding cannot be ended early. Tests that use
 * only the non-waiting calls need no runtime.
 */
#include "runtime/channel.h"

#include "tests/support/runtime_test.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;

// Borrows the receiver, so it must outlive the coroutine; the test can then call this repeatedly
// on the same channel.
boost::asio::awaitable<std::expected<int, Errc>> recv_one(Receiver<int>& rx) { co_return co_await rx.recv(); }

boost::asio::awaitable<Errc> send_result(Sender<int> tx, int v) {
  auto r = co_await tx.send(v);
  co_return r ? Errc::Empty : r.error().reason;  // Empty stands for "sent" here
}

// Holds its own sender until the loop ends, which keeps the channel open while values are still to
// come.
boost::asio::awaitable<void> send_all(Sender<int> tx, int from, int count) {
  for (int i = from; i < from + count; ++i) (void)co_await tx.send(i);
}

TEST(Channel, DropOfEverySenderClosesAfterTheBufferIsDrained) {
  Runtime rt(test::test_options());
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  {
    // The copy raises the sender count to two, and its destruction brings it back to one, so the
    // channel stays open here.
    auto tx2 = tx;
    ASSERT_TRUE(tx2.try_send(2));
  }
  { auto gone = std::move(tx); }
  EXPECT_EQ(rt.block_on(recv_one(rx)), 1);
  EXPECT_EQ(rt.block_on(recv_one(rx)), 2);
  auto end = rt.block_on(recv_one(rx));
  // Two results are nested: the outer one says that the coroutine finished, the inner one is what
  // recv() returned.
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, std::unexpected(Errc::Closed));
}

TEST(Channel, ReceiverCloseRefusesSendsButKeepsTheBuffer) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto refused = tx.try_send(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, Errc::Closed);
  EXPECT_EQ(refused.error().value, 2);
  EXPECT_EQ(rx.try_recv(), 1);
  // With the buffer drained, close() alone yields Closed, although the sender is still alive.
  EXPECT_EQ(rx.try_recv(), std::unexpected(Errc::Closed));
}

TEST(Channel, WaitingSendersWakeWithClosedWhenTheReceiverGoes) {
  Runtime rt(test::test_options());
  auto [tx, rx] = channel<int>(1);
  // Fills the only slot, so the spawned send has to wait.
  ASSERT_TRUE(tx.try_send(0));
  auto blocked = rt.spawn(send_result(tx, 1));
  ASSERT_TRUE(test::wait_until_parked(1));
  EXPECT_FALSE(blocked.is_finished());
  { auto gone = std::move(rx); }
  EXPECT_EQ(std::move(blocked).blocking_join(), Errc::Closed);
}

TEST(Channel, BoundedSendWaitsForRoomAndKeepsOrder) {
  Runtime rt(test::test_options());
  auto [tx, rx] = channel<int>(1);
  auto a = rt.spawn(send_all(tx, 0, 100));
  auto b = rt.spawn(send_all(tx, 1000, 100));
  { auto gone = std::move(tx); }
  std::vector<int> from_a, from_b;
  for (;;) {
    auto v = rx.blocking_recv();
    if (!v) {
      EXPECT_EQ(v.error(), Errc::Closed);
      break;
    }
    (*v < 1000 ? from_a : from_b).push_back(*v);
  }
  ASSERT_EQ(from_a.size(), 100u);
  ASSERT_EQ(from_b.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(from_a[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(from_b[static_cast<std::size_t>(i)], 1000 + i);
  }
  EXPECT_TRUE(std::move(a).blocking_join());
  EXPECT_TRUE(std::move(b).blocking_join());
}

TEST(Channel, TryAndBlockingForms) {
  auto [tx, rx] = channel<std::string>(1);
  EXPECT_EQ(rx.try_recv(), std::unexpected(Errc::Empty));
  ASSERT_TRUE(tx.try_send("a"));
  auto full = tx.try_send("b");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, Errc::Full);
  EXPECT_EQ(full.error().value, "b");
  EXPECT_EQ(rx.blocking_recv_for(10ms), "a");
  // The sender is still alive and the buffer is empty, so the wait ends by time and not with
  // Closed.
  EXPECT_EQ(rx.blocking_recv_for(10ms), std::unexpected(Errc::TimedOut));
  // The thread owns the last sender. Even if it finishes first, "c" is received, because buffered
  // values are taken before Closed is reported.
  std::jthread producer([tx = std::move(tx)]() mutable { (void)tx.blocking_send("c"); });
  EXPECT_EQ(rx.blocking_recv(), "c");
}

TEST(Channel, UnboundedNeverWaits) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_recv(), i);
}

boost::asio::awaitable<Errc> recv_error(Receiver<int>& rx) {
  auto r = co_await rx.recv();
  co_return r ? Errc::Empty : r.error();
}

TEST(Channel, AbortWhileWaiting) {
  Runtime rt(test::test_options());
  {  // a receiver: the value sent afterwards is still there
    auto [tx, rx] = channel<int>(1);
    // The task only borrows the receiver, so aborting it leaves the channel open for the send that
    // follows.
    auto t = rt.spawn(recv_error(rx));
    ASSERT_TRUE(test::wait_until_parked(1));
    t.abort();
    EXPECT_EQ(std::move(t).blocking_join().error().kind, JoinError::Kind::Aborted);
    ASSERT_TRUE(tx.try_send(5));
    EXPECT_EQ(rx.try_recv(), 5);
  }
  {  // a sender waiting for room: its value never lands, the next sender's does
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto t = rt.spawn(send_result(tx, 2));
    ASSERT_TRUE(test::wait_until_parked(1));
    t.abort();
    EXPECT_EQ(std::move(t).blocking_join().error().kind, JoinError::Kind::Aborted);
    EXPECT_EQ(rx.try_recv(), 1);
    // Taking the 1 made room, yet nothing fills it: the aborted send left no value behind.
    EXPECT_EQ(rx.try_recv(), std::unexpected(Errc::Empty));
    ASSERT_TRUE(tx.try_send(3));
    EXPECT_EQ(rx.try_recv(), 3);
  }
}

}  // namespace
}  // namespace tavrin::runtime
