// The shell under a private Xvfb: a page that calls before start-up has installed the command
// handler is answered once it is, not refused. A program of its own: GTK starts once a process.

#include "shell/application.h"

#include "app/asset_pack.h"
#include "logs/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

namespace tavrin::shell {
namespace {

using nlohmann::json;

class EarlyCalls {
 public:
  void add(Invocation call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  // Until one of `commands` has come; the first found.
  std::optional<Invocation> wait_any(const std::vector<std::string>& commands) {
    std::unique_lock lock(mutex_);
    std::optional<Invocation> found;
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& c : calls_) {
        if (!found && std::find(commands.begin(), commands.end(), c.command) != commands.end()) found = c;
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

// A page that calls before the command handler is installed: the call waits for it.
constexpr const char* EARLY_PAGE = R"(<!doctype html><title>early</title><script>
const t = window.__TAVRIN__;
t.invoke('early').then((v) => t.invoke('answered', { value: v }), (e) => t.invoke('refused', { error: e }));
</script>)";

TEST(Application, ACallMadeBeforeTheCommandHandlerExistsIsAnsweredOnceItIs) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ready());
  const app::PackedAssets packed = [] {
    const tavrin::testing::TempDir root;
    std::ofstream(root.path() / "index.html") << EARLY_PAGE;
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

  logs::Capture capture;
  EarlyCalls calls;
  std::thread checker;
  const int status = app->run([&](Application& a) -> std::expected<void, std::string> {
    checker = std::thread([&] {
      // No handler yet: the page's first call comes in and waits.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!capture.has("page call held for the command handler") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      a.run_on_main_thread([&a, &calls] {
        a.set_command_handler([&calls](Invocation call, Responder answer) {
          answer.resolve(json("handled"));
          calls.add(std::move(call));
          return true;
        });
      });
      (void)calls.wait_any({"answered", "refused"});
      a.quit(0);
    });
    return {};
  });
  checker.join();
  EXPECT_EQ(status, 0);
  const auto outcome = calls.wait_any({"answered", "refused"});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->command, "answered") << outcome->args.dump();
  EXPECT_EQ(outcome->args, (json{{"value", "handled"}}));
}

}  // namespace
}  // namespace tavrin::shell
