#include "runtime/notify.h"

#include "runtime/cancel_token.h"
#include "runtime/race.h"
#include "runtime/wait_group.h"
#include "tests/support/runtime_test.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<bool> wait_notified(Notify& n) {
  auto r = co_await n.notified();
  co_return r.has_value();
}

TEST(Notify, PermitIsStoredOnceWhenNobodyWaits) {
  Runtime rt(test::test_options());
  Notify n;
  n.notify_one();
  n.notify_one();  // permits do not add up
  EXPECT_EQ(rt.block_on(wait_notified(n)), true);
  auto second = rt.spawn(wait_notified(n));
  ASSERT_TRUE(test::wait_until_parked(1));
  EXPECT_FALSE(second.is_finished());
  n.notify_one();
  EXPECT_EQ(std::move(second).blocking_join(), true);
}

TEST(Notify, NotifyWaitersWakesEveryoneAndStoresNothing) {
  Runtime rt(test::test_options());
  Notify n;
  std::vector<Task<bool>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(rt.spawn(wait_notified(n)));
  ASSERT_TRUE(test::wait_until_parked(3));
  n.notify_waiters();
  for (auto& w : waiters) EXPECT_EQ(std::move(w).blocking_join(), true);
  auto later = rt.spawn(wait_notified(n));
  ASSERT_TRUE(test::wait_until_parked(1));
  EXPECT_FALSE(later.is_finished());
  later.abort();
}

// The remaining primitives' abort-while-waiting cases, as one table: each waits forever on
// something of its own, is aborted, and the primitive must still work for the next user.
boost::asio::awaitable<bool> wait_token(CancelToken t) { co_return (co_await t.cancelled()).has_value(); }
boost::asio::awaitable<bool> wait_group(WaitGroup g) { co_return (co_await g.wait()).has_value(); }
boost::asio::awaitable<bool> long_sleep() { co_return (co_await sleep(1h)).has_value(); }

TEST(AbortWhileWaiting, OtherPrimitives) {
  Runtime rt(test::test_options());
  Notify notify;
  CancelToken token;
  WaitGroup group;
  auto busy = group.worker();
  struct Case {
    const char* name;
    Task<bool> task;
  };
  std::vector<Case> cases;
  cases.push_back({"notify", rt.spawn(wait_notified(notify))});
  cases.push_back({"cancel token", rt.spawn(wait_token(token))});
  cases.push_back({"wait group", rt.spawn(wait_group(group))});
  cases.push_back({"sleep", rt.spawn(long_sleep())});
  ASSERT_TRUE(test::wait_until_parked(4));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.task.abort();
    auto r = std::move(c.task).blocking_join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JoinError::Kind::Aborted);
  }
  // A notify_one after the aborted waiter left becomes a permit instead of vanishing.
  notify.notify_one();
  EXPECT_EQ(rt.block_on(wait_notified(notify)), true);
  token.cancel();
  EXPECT_EQ(rt.block_on(wait_token(token)), true);
  { auto done = std::move(busy); }
  EXPECT_EQ(rt.block_on(wait_group(group)), true);
}

boost::asio::awaitable<int> notified_or_timeout(Notify& n, Clock::duration limit) {
  auto r = co_await race(n.notified(), sleep(limit));
  co_return static_cast<int>(r.index());
}

TEST(Notify, PermitHandedToALosingRaceBranchIsPassedOn) {
  Runtime rt(test::test_options());
  Notify n;
  // A notification landing about when the timer fires is either taken by the race or left as
  // a permit for the next wait, never lost.
  for (int round = 0; round < 200; ++round) {
    std::jthread notifier([&n] {
      std::this_thread::sleep_for(std::chrono::microseconds(900));
      n.notify_one();
    });
    const int first = *rt.block_on(notified_or_timeout(n, 1ms));
    notifier.join();
    if (first == 1) {
      EXPECT_EQ(rt.block_on(notified_or_timeout(n, 10s)), 0) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace tavrin::runtime
