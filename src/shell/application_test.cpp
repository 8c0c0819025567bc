// The shell under a private Xvfb with a fixture interface: a page served from an asset table
// calls the core through the bridge, gets answers given from other threads, receives events
// emitted from another thread, and the loop ends through quit after the shutdown steps.

#include "shell/application.h"

#include "app/asset_pack.h"
#include "lib/panic_hook.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace tavrin::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The listener is registered before the first invoke, so an event emitted once `ready` has arrived
// finds it. Each answer goes back as another command (`ready` leads to `ready-answer`), which is
// how the test sees what the page received.
constexpr const char* PAGE = R"(<!doctype html><title>fixture</title><script>
const t = window.__TAVRIN__;
t.listen('test://ping', (e) => t.invoke('pong', { payload: e.payload }));
t.invoke('ready', { n: 1 }).then((v) => t.invoke('ready-answer', { value: v }));
t.invoke('fails').catch((e) => t.invoke('fails-answer', { error: e }));
</script>)";

// Filled by the command handler and read from other threads, so each access holds mutex_.
class Calls {
 public:
  void add(Invocation call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  // Gives a copy of the latest call of that name, or nullopt after 30 seconds. Calls stay
  // recorded, so a command can be waited for again, even after the loop has ended.
  std::optional<Invocation> wait(const std::string& command) {
    std::unique_lock lock(mutex_);
    std::optional<Invocation> found;
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& c : calls_) {
        if (c.command == command) found = c;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Invocation> calls_;
};

TEST(Application, PageCallsAnswersEventsAndQuit) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ready());
  // The stream is a temporary: it is flushed and closed at the end of its statement, before
  // pack_directory reads the file.
  const app::PackedAssets packed = [] {
    const tavrin::testing::TempDir root;
    std::ofstream(root.path() / "index.html") << PAGE;
    return app::pack_directory(root.path(), 1);
  }();
  const app::PackedAssets::View view = packed.view();

  app::Context context = app::make_context(view.table);
  context.windows[0].visible = true;
  int argc = 1;
  char name[] = "application_test";
  char* args[] = {name, nullptr};
  char** argv = args;
  auto made = Application::create(std::move(context), {}, argc, argv);
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<Application> app = *made;

  // State holds one value per type: a second int is refused and the first kept, and a type not
  // managed reads as nullptr.
  EXPECT_TRUE(app->state().manage(5));
  EXPECT_FALSE(app->state().manage(6));
  EXPECT_EQ(*app->state().get<int>(), 5);
  EXPECT_EQ(app->state().get<double>(), nullptr);

  Calls calls;
  // Compares the command before recording the call, because the move at the end gives its contents
  // away.
  app->set_command_handler([&](Invocation call, Responder reply) {
    if (call.command == "ready") {
      // Answers from another thread. The lambda holds its own copy of the responder and is mutable
      // so that it can call resolve on it.
      std::thread([reply]() mutable { reply.resolve(json{{"answer", 42}}); }).detach();
    } else if (call.command == "fails") {
      reply.reject("no such thing");
    } else {
      reply.resolve(nullptr);
    }
    calls.add(std::move(call));
    return true;
  });
  std::atomic<bool> step_ran{false};
  std::atomic<bool> task_on_main{false};
  std::promise<void> posted_ran;
  std::future<void> posted_ran_future = posted_ran.get_future();
  std::atomic<bool> posted_inline{true};
  std::atomic<bool> posted_in_time{false};
  // The two ids are equal on the process's main thread alone, so step_ran turns true when the step
  // runs off it.
  app->add_shutdown_step([&] { step_ran = ::gettid() != ::getpid(); });

  // A task that fails on the main loop is a panic of the thread "main"; the loop goes on.
  std::mutex panics_mutex;
  std::vector<lib::Panic> panics;
  // The hook refers to locals of this test, so the previous one is put back before they go out of
  // scope.
  lib::PanicHook previous = lib::set_panic_hook([&](const lib::Panic& p) {
    std::lock_guard lock(panics_mutex);
    panics.push_back(p);
  });

  std::thread checker;
  // The waits block, so they run in a thread of their own while the callback returns and lets the
  // loop serve the page.
  const int status = app->run([&](Application& a) -> std::expected<void, std::string> {
    checker = std::thread([&] {
      if (calls.wait("ready")) {
        // Queued ahead of the other tasks: if the throw ended the loop, their results would not
        // arrive.
        a.run_on_main_thread([] { throw std::runtime_error("debug: intentional test panic"); });
        a.run_on_main_thread([&] { task_on_main = ::gettid() == ::getpid(); });
        // Posted from the main thread itself: queued, so the poster goes on first.
        a.run_on_main_thread([&] {
          (void)a.handle()->post_to_main_thread([&] { posted_ran.set_value(); });
          // A zero timeout just looks: ready here would mean that the task had run inside
          // post_to_main_thread.
          posted_inline = posted_ran_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        posted_in_time = posted_ran_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        a.handle()->emit("test://ping", json{{"n", 7}});
        calls.wait("pong");
      }
      calls.wait("fails-answer");
      calls.wait("ready-answer");
      // Quits after both answers are in, with a status that a default of 0 cannot be mistaken for.
      a.quit(3);
    });
    return {};
  });
  checker.join();
  lib::set_panic_hook(std::move(previous));
  EXPECT_EQ(status, 3);
  // Read without the mutex: the checker has been joined and the hook taken down.
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].thread, "main");
  EXPECT_EQ(panics[0].message, "debug: intentional test panic");
  EXPECT_TRUE(step_ran);
  EXPECT_TRUE(task_on_main);
  EXPECT_FALSE(posted_inline);
  EXPECT_TRUE(posted_in_time);

  const auto ready = calls.wait("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->window, "main");
  EXPECT_EQ(ready->args, (json{{"n", 1}}));
  EXPECT_EQ(calls.wait("ready-answer")->args, (json{{"value", {{"answer", 42}}}}));
  // The page gave no arguments here, and the script's default sends an empty object.
  EXPECT_EQ(calls.wait("fails")->args, json::object());
  EXPECT_EQ(calls.wait("fails-answer")->args, (json{{"error", "no such thing"}}));
  EXPECT_EQ(calls.wait("pong")->args, (json{{"payload", {{"n", 7}}}}));
}

}  // namespace
}  // namespace tavrin::shell
