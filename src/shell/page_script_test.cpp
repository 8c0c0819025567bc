// Scripts run in a page of the shell under a private Xvfb report their completion value, or what
// they threw, on the main thread. Its own binary: GTK keeps its first display for the process.

#include "shell/application.h"

#include "app/asset_pack.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::shell {
namespace {

namespace fs = std::filesystem;

TEST(PageScript, ReportsItsValueOrWhatItThrew) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ready());
  const fs::path root = fs::temp_directory_path() / ("tavrin-shell-script-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::ofstream(root / "index.html") << "<!doctype html><title>fixture</title><p id=version>-</p>";
  const app::PackedAssets packed = app::pack_directory(root, 1);
  // The directory goes before the application is created, so the page can only come from the
  // packed assets.
  fs::remove_all(root);
  const app::PackedAssets::View view = packed.view();

  int argc = 1;
  char name[] = "page_script_test";
  char* args[] = {name, nullptr};
  char** argv = args;
  auto made = Application::create(app::make_context(view.table), {}, argc, argv);
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<Application> app = *made;

  // Filled by the script callbacks on the main thread and read only after run has returned, so it
  // needs no lock.
  std::vector<std::expected<std::string, std::string>> results;
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  std::thread deadline;
  const int status = app->run([&](Application& a) -> std::expected<void, std::string> {
    deadline = std::thread([&a, &mutex, &cv, &finished] {
      std::unique_lock lock(mutex);
      // Keeps a lost answer from hanging the test: if `finished` isn't set within 30 seconds, the
      // loop is ended with status 1, which fails the status check below.
      if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished; })) a.quit(1);
    });
    a.set_page_load_handler("main", [&, once = false](LoadPhase phase) mutable {
      // Only the first finished load starts the scripts; a further one would add results and break
      // the count.
      if (phase != LoadPhase::Finished || std::exchange(once, true)) return;
      // A window that does not exist is skipped without an answer.
      a.evaluate_script("nope", "1", [&results](auto r) { results.push_back(std::move(r)); });
      // The value of an assignment is the assigned string, so this script reports "0.5.16" itself.
      a.evaluate_script("main", "document.getElementById('version').textContent = '0.5.16';",
                        [&results](auto r) { results.push_back(std::move(r)); });
      // The last script starts from this one's answer, so its result comes after the error. It
      // also shows that the page still runs scripts after a throw and kept the new text.
      a.evaluate_script("main", "throw new Error('no such element')", [&](auto r) {
        results.push_back(std::move(r));
        a.evaluate_script("main", "document.getElementById('version').textContent", [&](auto text) {
          results.push_back(std::move(text));
          {
            // Setting the flag under the mutex keeps the deadline thread from missing the wake-up
            // between its check and its wait.
            std::lock_guard lock(mutex);
            finished = true;
          }
          cv.notify_all();
          a.quit(0);
        });
      });
    });
    return {};
  });
  // The thread refers to locals of this test, so it must end before they do.
  deadline.join();
  ASSERT_EQ(status, 0) << "the page's scripts did not all answer";
  // Three answers from four calls: the one to "nope" gives none.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], "0.5.16");
  ASSERT_FALSE(results[1]);
  EXPECT_NE(results[1].error().find("no such element"), std::string::npos) << results[1].error();
  EXPECT_EQ(results[2], "0.5.16");
}

}  // namespace
}  // namespace tavrin::shell
