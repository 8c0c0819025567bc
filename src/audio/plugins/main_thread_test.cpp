// Main-thread dispatch against a GLib main context of the test's own, served by a thread that
// stands for the desktop's main thread (tests/support/main_loop_handle.h).

#include "audio/plugins/main_thread.h"

#include "lib/panic_hook.h"
#include "logs/capture.h"
#include "tests/support/main_loop_handle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <future>
#include <thread>
#include <variant>

namespace tavrin::audio::plugins::main_thread {
namespace {

using namespace std::chrono_literals;

using LoopHandle = ::tavrin::testing::MainLoopHandle;

TEST(MainThreadRun, WithoutAHandleTheClosureIsDroppedUnrun) {
  bool ran = false;
  auto got = run(nullptr, [&] { return ran = true; });
  EXPECT_EQ(got.error(), "app handle not ready");
  EXPECT_FALSE(ran);
  // The process-wide handle is not set in this binary until the ticker test.
  if (!lib::APP_HANDLE.get()) {
    EXPECT_EQ(run([] { return 1; }).error(), "app handle not ready");
  }
}

TEST(MainThreadRun, RunsOnTheMainThreadAndAnswers) {
  LoopHandle loop;
  auto got = run(&loop, [] { return std::this_thread::get_id(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, loop.main_id());
}

TEST(MainThreadRun, OnTheMainThreadItRunsAtOnce) {
  LoopHandle loop;
  auto nested = run(&loop, [&loop] {
    // The inner call would deadlock if it waited for the loop it is running on.
    return run(&loop, [] { return 42; });
  });
  ASSERT_TRUE(nested);
  ASSERT_TRUE(*nested);
  EXPECT_EQ(**nested, 42);
}

TEST(MainThreadRun, AnEndedLoopGivesItsOwnErrorAndDropsTheClosure) {
  LoopHandle loop;
  loop.stop();
  bool ran = false;
  auto got = run(&loop, [&] { return ran = true; });
  EXPECT_EQ(got.error(), "the event loop has ended");
  EXPECT_FALSE(ran);
}

TEST(MainThreadRun, TwoCallersEachGetTheirOwnAnswer) {
  LoopHandle loop;
  auto a = std::async(std::launch::async, [&] { return run(&loop, [] { return 1; }); });
  auto b = std::async(std::launch::async, [&] { return run(&loop, [] { return 2; }); });
  EXPECT_EQ(a.get().value(), 1);
  EXPECT_EQ(b.get().value(), 2);
}

// Records the thread on which the answer was destroyed.
struct Answer {
  std::atomic<std::thread::id>* died_on;
  bool moved = false;
  explicit Answer(std::atomic<std::thread::id>* d) : died_on(d) {}
  Answer(Answer&& o) noexcept : died_on(o.died_on) { o.moved = true; }
  ~Answer() {
    if (!moved) died_on->store(std::this_thread::get_id());
  }
};

TEST(MainThreadRun, ASlowMainThreadTimesOutAndTheLateAnswerDiesThere) {
  LoopHandle loop;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  std::atomic<std::thread::id> died_on{};
  const auto start = std::chrono::steady_clock::now();
  auto got = run(
      &loop,
      [&, released] {
        released.wait();
        finished = true;
        return Answer(&died_on);
      },
      200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(got.error(), "main-thread plugin op timed out");
  release.set_value();
  // The task still runs; wait for its end through the loop itself.
  ASSERT_TRUE(run(&loop, [] { return 0; }));
  EXPECT_TRUE(finished);
  EXPECT_EQ(died_on.load(), loop.main_id());
}

TEST(MainThreadRun, TheDefaultTimeoutIsFiveSeconds) { EXPECT_EQ(ANSWER_TIMEOUT, 5s); }

// A teardown within the bound goes untold; one past it is named, holds the main thread (callers
// stop waiting for it, the hook runs once) until it returns.
TEST(TeardownWatch, OnePastTheBoundIsToldAndHoldsTheMainThreadUntilItReturns) {
  set_teardown_bound(100ms);
  logs::Capture capture;
  std::atomic<int> hooked{0};
  on_held([&] { hooked.fetch_add(1); });
  LoopHandle loop;
  ASSERT_TRUE(run(&loop, [] {
    const TeardownWatch watching("quick instance");
    return 0;
  }));

  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(loop.run_on_main_thread([released] {
    const TeardownWatch watching("hung instance");
    released.wait();
  }));
  const auto until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return done();
  };
  ASSERT_TRUE(until([] { return held(); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(&loop, [] { return 0; }).error(), TIMED_OUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "no wait for a held main thread";
  // The watchdog runs the hook just after it marks the main thread held.
  EXPECT_TRUE(until([&] { return hooked.load() > 0; }));
  EXPECT_EQ(hooked.load(), 1);
  const auto lines = capture.lines();
  ASSERT_EQ(std::ranges::count_if(lines,
                                  [](const logs::LogLine& l) {
                                    return l.message.starts_with("plugin instance has not returned from its teardown");
                                  }),
            1);
  const auto told = std::ranges::find_if(
      lines, [](const logs::LogLine& l) { return l.message.starts_with("plugin instance has not returned"); });
  EXPECT_NE(told->message.find("instance=\"hung instance\""), std::string::npos) << told->message;

  release.set_value();
  ASSERT_TRUE(until([] { return !held(); }));
  EXPECT_TRUE(run(&loop, [] { return 0; }));
  on_held({});
  set_teardown_bound(TEARDOWN_BOUND);
}

// A caller that was already waiting behind a teardown when it outlasted the bound stops waiting
// then, not at its own time limit.
TEST(TeardownWatch, ACallerWaitingBehindAHungTeardownStopsWaitingOnceItIsHeld) {
  set_teardown_bound(200ms);
  LoopHandle loop;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  ASSERT_TRUE(loop.run_on_main_thread([released, &entered] {
    const TeardownWatch watching("hung instance");
    entered.set_value();
    released.wait();
  }));
  entered.get_future().wait();
  ASSERT_FALSE(held());
  const auto start = std::chrono::steady_clock::now();
  const auto answer = run(
      &loop, [] { return 0; }, 30s);
  EXPECT_EQ(answer.error(), TIMED_OUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "waited past the teardown's bound";
  EXPECT_TRUE(held());
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(held());
  set_teardown_bound(TEARDOWN_BOUND);
}

TEST(MainThreadRun, ATaskDroppedUnrunEndsTheWaitAtOnce) {
  struct Dropping final : commands::AppHandle {
    bool emit(std::string_view, const nlohmann::json&) noexcept override { return true; }
    std::expected<void, std::string> run_on_main_thread(std::function<void()> task) noexcept override {
      std::thread([t = std::move(task)] {}).join();  // accepted, then freed unrun elsewhere
      return {};
    }
  } dropping;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(&dropping, [] { return 1; }).error(), "main-thread plugin op timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

int timer_threads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "plugin-timer") ++count;
  }
  closedir(dir);
  return count;
}

// The process-wide handle the ticker posts through, set by the first ticker test to run. The
// ticker and its handle go on after each test.
std::shared_ptr<LoopHandle> ticker_loop() {
  static auto loop = std::make_shared<LoopHandle>();
  if (!lib::APP_HANDLE.get()) lib::APP_HANDLE.set(loop);
  return loop;
}

TEST(Ticker, OneTimerThreadPostsTicksToTheMainThread) {
  auto loop = ticker_loop();
  // Shared: the ticker goes on after the test.
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    int ticks = 0;
    bool on_main = true;
  };
  auto seen = std::make_shared<Seen>();
  set_tick_work(TickWork::Clap, [seen, id = loop->main_id()] {
    std::lock_guard lock(seen->m);
    ++seen->ticks;
    seen->on_main = seen->on_main && std::this_thread::get_id() == id;
    seen->cv.notify_all();
  });
  std::thread a(ensure_ticker), b(ensure_ticker);
  a.join();
  b.join();
  ensure_ticker();
  std::unique_lock lock(seen->m);
  ASSERT_TRUE(seen->cv.wait_for(lock, 10s, [&] { return seen->ticks >= 3; }));
  EXPECT_TRUE(seen->on_main);
  EXPECT_EQ(timer_threads(), 1);
}

struct TickLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<TickWork> ran;

  std::function<void()> recorder(TickWork host) {
    return [this, host] {
      std::lock_guard lock(m);
      ran.push_back(host);
      cv.notify_all();
    };
  }
  bool wait_for_entries(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return ran.size() >= n; });
  }
};

TEST(Ticker, ClapHousekeepingRunsBeforeVst3WhicheverWasSetFirst) {
  ensure_ticker();
  auto loop = ticker_loop();
  static auto& log = *new TickLog;  // never freed: the ticker runs it until the process ends
  set_tick_work(TickWork::Vst3, log.recorder(TickWork::Vst3));
  set_tick_work(TickWork::Clap, log.recorder(TickWork::Clap));
  // Cleared on the main thread, between two ticks: every tick from here on runs both.
  ASSERT_TRUE(run(loop.get(), [] {
    std::lock_guard lock(log.m);
    log.ran.clear();
    return 0;
  }));
  ASSERT_TRUE(log.wait_for_entries(6));
  std::lock_guard lock(log.m);
  for (std::size_t i = 0; i < log.ran.size(); ++i)
    EXPECT_EQ(log.ran[i], i % 2 == 0 ? TickWork::Clap : TickWork::Vst3) << i;
}

TEST(Ticker, AStalledMainThreadIsFollowedByOneTickNotABurst) {
  ensure_ticker();
  auto loop = ticker_loop();
  static auto& log = *new TickLog;
  set_tick_work(TickWork::Vst3, {});
  set_tick_work(TickWork::Clap, log.recorder(TickWork::Clap));
  ASSERT_TRUE(log.wait_for_entries(1));

  // The main thread is held for twenty tick periods.
  std::promise<void> stalled;
  ASSERT_TRUE(loop->run_on_main_thread([&stalled] {
    stalled.set_value();
    const auto until = std::chrono::steady_clock::now() + 20 * TICK_PERIOD;
    std::mutex m;
    std::condition_variable never;
    std::unique_lock lock(m);
    while (std::chrono::steady_clock::now() < until) never.wait_until(lock, until);
  }));
  stalled.get_future().wait();
  std::size_t before = 0;
  {
    std::lock_guard lock(log.m);
    before = log.ran.size();
  }
  // Everything posted while it was held has run once this answers.
  ASSERT_TRUE(run(loop.get(), [] { return 0; }));
  std::lock_guard lock(log.m);
  EXPECT_LE(log.ran.size() - before, 2u);
}

}  // namespace
}  // namespace tavrin::audio::plugins::main_thread
