/*
 * Prints events as JSON lines under one output mutex and runs posted tasks on the thread that
 * built the handle. Emitters build their whole text first and hand it to a single locked write;
 * tasks pass through a queue with its own mutex, which serve() drains. serve_while() joins the two
 * sides: a worker thread does the work, sets a flag and calls wake(), after which the loop ends,
 * close() refuses later posts and the worker is joined.
 */
#include "tools/engine/printing_app_handle.h"

#include "audio/plugins/main_thread.h"
#include "audio/plugins/registry.h"
#include "lib/panic_hook.h"
#include "logs/log.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

namespace tavrin::tools {

bool writes_to_null(int fd) noexcept {
  struct stat out {};
  struct stat null {};
  // The device number is compared, not a path, so a descriptor redirected before the program
  // started is recognised too. A failing stat counts as not null.
  return ::fstat(fd, &out) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(out.st_mode) &&
         out.st_rdev == null.st_rdev;
}

bool PrintingAppHandle::write_line(std::string_view line) noexcept {
  std::lock_guard lock(out_mutex_);
  const bool written =
      std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fputc('\n', stdout) != EOF;
  // The flush stands left of && so that it runs even after a short write.
  return std::fflush(stdout) == 0 && written;
}

bool PrintingAppHandle::emit(std::string_view name, const nlohmann::json& payload) noexcept {
  try {
    // Invalid UTF-8 becomes U+FFFD instead of making dump() throw, so such an event still goes
    // out.
    return write_line(nlohmann::json{{"event", name}, {"payload", payload}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (...) {
    return false;
  }
}

bool PrintingAppHandle::write_lines(std::string_view lines) noexcept {
  std::lock_guard lock(out_mutex_);
  const bool written = std::fwrite(lines.data(), 1, lines.size(), stdout) == lines.size();
  return std::fflush(stdout) == 0 && written;
}

namespace {

// The payload text goes out as it came, so that its key order stays.
void append_event_line(std::string& out, std::string_view quoted_name, std::string_view payload_json) {
  out += R"({"event":)";
  out += quoted_name;
  out += R"(,"payload":)";
  out += payload_json;
  out += "}\n";
}

std::string quoted(std::string_view name) {
  return nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool PrintingAppHandle::emit_text(std::string_view name, std::string_view payload_json) noexcept {
  try {
    std::string line;
    append_event_line(line, quoted(name), payload_json);
    return write_lines(line);
  } catch (...) {
    return false;
  }
}

bool PrintingAppHandle::emit_texts(std::string_view name, std::span<const std::string> payloads_json) noexcept {
  try {
    if (payloads_json.empty()) return true;
    const std::string name_json = quoted(name);
    std::string lines;
    for (const auto& payload : payloads_json) append_event_line(lines, name_json, payload);
    return write_lines(lines);
  } catch (...) {
    return false;
  }
}

std::expected<void, std::string> PrintingAppHandle::run_on_main_thread(std::function<void()> task) noexcept {
  // Here the task runs at once, ahead of queued ones. From another thread, success only means that
  // it was queued.
  if (std::this_thread::get_id() == main_) {
    try {
      task();
      return {};
    } catch (...) {
      return std::unexpected(std::string("the main-thread task failed"));
    }
  }
  return post_to_main_thread(std::move(task));
}

std::expected<void, std::string> PrintingAppHandle::post_to_main_thread(std::function<void()> task) noexcept {
  try {
    std::lock_guard lock(tasks_mutex_);
    // Checked under the mutex close() takes: a task is either in the queue close() empties or
    // refused here.
    if (ended_) return std::unexpected(std::string("the main loop has ended"));
    tasks_.push_back(std::move(task));
    tasks_ready_.notify_one();
    return {};
  } catch (...) {
    return std::unexpected(std::string("the main loop cannot take the task"));
  }
}

void PrintingAppHandle::serve(const std::function<bool()>& done) {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(tasks_mutex_);
      // Waiting tasks come before `done`. The predicate runs with tasks_mutex_ held, so `done`
      // must not post or wake.
      tasks_ready_.wait(lock, [&] { return !tasks_.empty() || done(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // A failing task is reported as a panic of the main thread, and the loop goes on, as the
    // desktop loop does.
    try {
      task();
    } catch (...) {
      lib::report_panic(lib::current_exception_text());
    }
  }
}

void PrintingAppHandle::wake() {
  // Without the lock, a notification could fall between the loop's check of `done` and its sleep,
  // and be lost. Callers make `done` true first.
  std::lock_guard lock(tasks_mutex_);
  tasks_ready_.notify_all();
}

void PrintingAppHandle::close() {
  // Declared outside the locked block, so captured objects are destroyed after the unlock and may
  // post from their destructors without a deadlock.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(tasks_mutex_);
    ended_ = true;
    dropped.swap(tasks_);
  }
}

void end_without_main_thread(int status) {
  TLOG_ERROR("the main thread is held by a plugin's teardown; the program ends without it");
  // std::_Exit runs no exit handlers or static destructors and need not flush, hence the flushes
  // by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void serve_while(PrintingAppHandle& app, const std::function<void()>& work, const std::function<int()>& status) {
  // Once `work` is done, a main thread held by a plugin's teardown would keep the program from
  // ending: the watchdog's hook, or the worker, ends it then.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  audio::plugins::main_thread::on_held([finished, status] {
    if (finished->load()) end_without_main_thread(status());
  });
  std::thread worker([&] {
    work();
    finished->store(true);
    app.wake();
    // Covers a hold that began before the flag was set, when the hook still read false.
    if (audio::plugins::main_thread::held()) end_without_main_thread(status());
  });
  app.serve([&] { return finished->load(); });
  app.close();
  worker.join();
  for (const auto format : {audio::plugins::PluginFormat::Clap, audio::plugins::PluginFormat::Vst3}) {
    if (auto* host = audio::plugins::registry::host_of(format)) host->tick_and_reclaim();
  }
  audio::plugins::main_thread::on_held({});
}

}  // namespace tavrin::tools
