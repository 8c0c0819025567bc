/*
 * Exercises the task life cycle on real worker threads: values, exceptions and aborts as seen by a
 * joiner, blocking work, wait groups, cancel tokens and shutdown. Small coroutines return distinct
 * numbers or booleans so that a test can tell which path they took. Where timing matters, a test
 * first waits until the expected number of waits is parked, then aborts, cancels or shuts down.
 * The shutdown tests keep task handles outside the runtime's scope to show that an outcome can
 * still be read after the runtime is destroyed.
 */
#include "runtime/runtime.h"

#include "runtime/cancel_token.h"
#include "runtime/wait_group.h"
#include "tests/support/runtime_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<int> add(int a, int b) { co_return a + b; }

boost::asio::awaitable<int> throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

// Returns 1 when the token was cancelled and 2 when the wait itself ended with an error.
boost::asio::awaitable<int> wait_then_return(CancelToken token) {
  auto r = co_await token.cancelled();
  // An aborted task may see its wait end with Aborted and still try to return normally.
  co_return r ? 1 : 2;
}

TEST(Runtime, JoinReportsValuePanicAndAbort) {
  Runtime rt(test::test_options());
  EXPECT_EQ(rt.spawn(add(2, 3)).blocking_join(), 5);

  auto panicked = rt.spawn(throws()).blocking_join();
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(panicked.error().display(), "task panicked: boom");

  // This token is never cancelled, so only the abort can end the task.
  CancelToken never;
  auto task = rt.spawn(wait_then_return(never));
  ASSERT_TRUE(test::wait_until_parked(1));
  EXPECT_FALSE(task.is_finished());
  task.abort();
  auto aborted = std::move(task).blocking_join();
  ASSERT_FALSE(aborted);
  // Aborted is reported even if the coroutine returned 2 normally: TaskCore::finish() lets a
  // requested abort override the result.
  EXPECT_EQ(aborted.error().kind, JoinError::Kind::Aborted);
}

boost::asio::awaitable<bool> spawns_inner() {
  // From inside a task the runtime is current, and a task can join another.
  auto inner = spawn(add(1, 1));
  auto v = co_await std::move(inner).join();
  co_return Runtime::current() != nullptr && v == 2;
}

TEST(Runtime, TasksSpawnAndJoinTasks) {
  Runtime rt(test::test_options());
  // The test's own thread is neither a worker nor a pool thread, so it has no current runtime even
  // while rt exists.
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_EQ(rt.block_on(spawns_inner()), true);
}

boost::asio::awaitable<std::expected<int, JoinError>> blocking_work(Runtime& rt) {
  co_return co_await rt.spawn_blocking([] {
    std::this_thread::sleep_for(5ms);
    // Gives 7 only if the pool thread has a current runtime, which the thread-start hook in
    // Runtime's constructor sets.
    return Runtime::current() != nullptr ? 7 : -1;
  });
}

boost::asio::awaitable<std::expected<void, JoinError>> blocking_throw(Runtime& rt) {
  co_return co_await rt.spawn_blocking([] { throw std::runtime_error("scan failed"); });
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkersAndCatches) {
  Runtime rt(test::test_options());
  auto v = rt.block_on(blocking_work(rt));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  auto e = rt.block_on(blocking_throw(rt));
  // The outer layer is the task run by block_on(), which succeeds; the inner one is the blocking
  // call, which carries the exception's text.
  ASSERT_TRUE(e);
  ASSERT_FALSE(*e);
  EXPECT_EQ(e->error().display(), "task panicked: scan failed");
}

// The coroutine owns the group's worker until it ends, so the group stays active as long as the
// token is not cancelled.
boost::asio::awaitable<void> hold_worker(WaitGroup::Worker w, CancelToken token) {
  (void)co_await token.cancelled();
  (void)w;
}

boost::asio::awaitable<bool> wait_for_group(const WaitGroup& group) {
  auto r = co_await group.wait();
  co_return r.has_value();
}

TEST(Runtime, WaitGroupEndsWhenEveryWorkerIsGone) {
  Runtime rt(test::test_options());
  WaitGroup group;
  CancelToken stop;
  // The returned handles are dropped at once; the tasks go on running, as the count of 3 below
  // confirms.
  for (int i = 0; i < 3; ++i) rt.spawn(hold_worker(group.worker(), stop));
  auto waiter = rt.spawn(wait_for_group(group));
  // Three holders plus the waiter make four parked waits.
  ASSERT_TRUE(test::wait_until_parked(4));
  EXPECT_EQ(group.active(), 3u);
  EXPECT_FALSE(waiter.is_finished());
  stop.cancel();
  EXPECT_EQ(std::move(waiter).blocking_join(), true);
  EXPECT_EQ(group.active(), 0u);
}

TEST(Runtime, ShutdownAbortsLiveTasksAndRefusesNewOnes) {
  CancelToken never;
  std::optional<Task<int>> stuck;
  {
    Runtime rt(test::test_options());
    stuck.emplace(rt.spawn(wait_then_return(never)));
    ASSERT_TRUE(test::wait_until_parked(1));
    rt.shutdown();
    // launch() finds shutting_down set and refuses the core, so the join returns at once although
    // no worker is left to run add().
    auto late = rt.spawn(add(1, 2)).blocking_join();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, JoinError::Kind::Aborted);
  }
  auto r = std::move(*stuck).blocking_join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinError::Kind::Aborted);
}

// Keeps waiting through every abort, as a task stuck in an operation that ignores cancellation.
boost::asio::awaitable<int> ignores_abort(std::shared_ptr<std::atomic<bool>> started) {
  // Stops co_await from throwing once the task has been cancelled. It comes before the started
  // flag, so the test cannot shut down while an abort would still end the task.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  started->store(true);
  for (;;) {
    // Clears the cancellation already received, so the next sleep starts from a fresh state.
    co_await boost::asio::this_coro::reset_cancellation_state();
    (void)co_await sleep(5ms);
  }
  co_return 0;
}

TEST(Runtime, ShutdownFinishesTasksThatOutliveTheGracePeriod) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  std::optional<Task<int>> stubborn;
  {
    auto options = test::test_options();
    // The task never ends by itself, so shutdown() uses up the whole grace period; a short one
    // keeps the test quick.
    options.shutdown_grace = 100ms;
    Runtime rt(options);
    stubborn.emplace(rt.spawn(ignores_abort(started)));
    while (!started->load()) std::this_thread::yield();
    rt.shutdown();
    // The coroutine never returned; abandon() marked the task finished after the workers were
    // joined.
    EXPECT_TRUE(stubborn->is_finished());
    stubborn->abort();  // after shutdown, with the runtime still alive
  }
  stubborn->abort();  // after the runtime is gone: must not touch its strand
  auto r = std::move(*stubborn).blocking_join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinError::Kind::Aborted);
}

TEST(CancelToken, CancelWakesEveryWaiterAndStaysCancelled) {
  Runtime rt(test::test_options());
  CancelToken token;
  std::vector<Task<int>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(rt.spawn(wait_then_return(token)));
  ASSERT_TRUE(test::wait_until_parked(4));
  // Cancels from a thread outside the runtime. The lambda holds a copy of the token, and the
  // checks below show that the copy shares its state with the original.
  std::jthread canceller([token]() mutable { token.cancel(); });
  for (auto& w : waiters) EXPECT_EQ(std::move(w).blocking_join(), 1);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(rt.block_on(wait_then_return(token)), 1);  // already cancelled: no wait
}

}  // namespace
}  // namespace tavrin::runtime
