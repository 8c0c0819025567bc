// Main-thread dispatch against a GLib main context of the test's own, served by a thread that
// stands for the desktop's main thread, behind an application handle that posts to it as the
// shell does (at once when already on that thread).

#include "audio/plugins/main_thread.h"

#include "lib/panic_hook.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <future>
#include <thread>
#include <variant>

namespace tavrin::audio::plugins::main_thread {
namespace {

using namespace std::chrono_literals;

class LoopHandle final : public commands::AppHandle {
 public:
  LoopHandle() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    thread_ = std::thread([this, &started] {
      g_main_context_push_thread_default(context_);
      started.set_value(std::this_thread::get_id());
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    main_id_ = id.get();
  }
  ~LoopHandle() override { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    ended_ = true;
    // Quit from inside the loop, so that a loop not yet running cannot miss it.
    (void)post([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  std::thread::id main_id() const { return main_id_; }

  bool emit(std::string_view, const nlohmann::json&) noexcept override { return true; }
  std::expected<void, std::string> run_on_main_thread(std::function<void()> task) noexcept override {
    if (ended_) return std::unexpected(std::string("the event loop has ended"));
    if (std::this_thread::get_id() == main_id_) {
      task();
      return {};
    }
    return post(std::move(task));
  }

 private:
  std::expected<void, std::string> post(std::function<void()> task) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
    return {};
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::thread::id main_id_;
  std::atomic<bool> ended_{false};
};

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

TEST(Ticker, OneTimerThreadPostsTicksToTheMainThread) {
  auto loop = std::make_shared<LoopHandle>();
  lib::APP_HANDLE.set(loop);
  // Shared: the ticker goes on after the test.
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    int ticks = 0;
    bool on_main = true;
  };
  auto seen = std::make_shared<Seen>();
  add_tick_work([seen, id = loop->main_id()] {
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

}  // namespace
}  // namespace tavrin::audio::plugins::main_thread
