#include "runtime/mutex.h"

#include "tests/support/runtime_test.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrin::runtime {
namespace {

boost::asio::awaitable<void> add_many(Mutex<long>& m, int n) {
  for (int i = 0; i < n; ++i) {
    auto g = co_await m.lock();
    // Held across a suspension: another task must not get in meanwhile.
    const long before = **g;
    co_await sleep(std::chrono::microseconds(0));
    **g = before + 1;
  }
}

TEST(Mutex, ExcludesAcrossWaitsAndThreads) {
  Runtime rt(test::test_options());
  Mutex<long> m(0L);
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(rt.spawn(add_many(m, 200)));
  std::jthread plain([&m] {
    for (int i = 0; i < 200; ++i) {
      auto g = m.blocking_lock();
      ++*g;
    }
  });
  for (auto& t : tasks) EXPECT_TRUE(std::move(t).blocking_join());
  plain.join();
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, 8 * 200 + 200);
}

boost::asio::awaitable<int> lock_and_record(Mutex<std::vector<int>>& m, int id) {
  auto g = co_await m.lock();
  if (!g) co_return -1;
  (*g)->push_back(id);
  co_return id;
}

TEST(Mutex, HandsTheLockOverInArrivalOrderAndTryLockDoesNotBarge) {
  Runtime rt(test::test_options());
  Mutex<std::vector<int>> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<Task<int>> waiters;
  for (std::size_t i = 0; i < 4; ++i) {
    waiters.push_back(rt.spawn(lock_and_record(m, static_cast<int>(i))));
    ASSERT_TRUE(test::wait_until_parked(i + 1));  // queued in this order
  }
  std::jthread other([&m] { EXPECT_FALSE(m.try_lock()); });
  other.join();
  held.reset();
  // The unlock handed the lock to the first waiter before it ran, and each of them hands it to the
  // next: a probe in any of those windows must fail, so the first that succeeds finds all four done.
  for (;;) {
    auto probe = m.try_lock();
    if (probe) {
      EXPECT_EQ(**probe, (std::vector<int>{0, 1, 2, 3}));
      break;
    }
    std::this_thread::yield();
  }
  for (auto& w : waiters) EXPECT_TRUE(std::move(w).blocking_join());
  EXPECT_EQ(**m.try_lock(), (std::vector<int>{0, 1, 2, 3}));
}

TEST(Mutex, AbortWhileWaiting) {
  Runtime rt(test::test_options());
  Mutex<std::vector<int>> m;
  auto held = m.try_lock();
  auto t = rt.spawn(lock_and_record(m, 1));
  ASSERT_TRUE(test::wait_until_parked(1));
  t.abort();
  EXPECT_EQ(std::move(t).blocking_join().error().kind, JoinError::Kind::Aborted);
  held.reset();
  // Had the aborted waiter stayed queued, the unlock would have handed it the lock for good.
  auto again = m.try_lock();
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->empty());
}

}  // namespace
}  // namespace tavrin::runtime
