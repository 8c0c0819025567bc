#pragma once

// The application handle of the headless tools: every event goes to standard output as one JSON
// line {"event": NAME, "payload": ...}, whole lines even when several threads write at once, in
// the order emitted. The thread that made the handle is the main thread: tasks posted from other
// threads run there, in order, while it serves.

#include "commands/app_handle.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace tavrin::tools {

// Whether the descriptor `fd` is open on /dev/null, where whatever is written is lost.
bool writes_to_null(int fd) noexcept;

class PrintingAppHandle final : public commands::AppHandle {
 public:
  bool emit(std::string_view name, const nlohmann::json& payload) noexcept override;
  bool emit_text(std::string_view name, std::string_view payload_json) noexcept override;
  // One line per payload, all of them in one write.
  bool emit_texts(std::string_view name, std::span<const std::string> payloads_json) noexcept override;
  // False when standard output is /dev/null.
  bool events_heard() const noexcept override { return heard_; }
  std::expected<void, std::string> run_on_main_thread(std::function<void()> task) noexcept override;
  std::expected<void, std::string> post_to_main_thread(std::function<void()> task) noexcept override;

  // Writes `line` and a line feed to standard output, in turn with the events.
  bool write_line(std::string_view line) noexcept;
  // Writes `lines`, each ending in a line feed already, in one go: no other line comes between.
  bool write_lines(std::string_view lines) noexcept;

  // On the main thread: runs posted tasks until `done` holds with none waiting. Looks at `done`
  // again after each task and after each wake().
  void serve(const std::function<bool()>& done);
  void wake();
  // Refuses later posts and drops the tasks still waiting, unrun: their posters learn it
  // rather than waiting on a loop that has ended.
  void close();

 private:
  std::mutex out_mutex_;
  const std::thread::id main_ = std::this_thread::get_id();
  std::mutex tasks_mutex_;
  std::condition_variable tasks_ready_;
  std::deque<std::function<void()>> tasks_;
  bool ended_ = false;
  const bool heard_ = !writes_to_null(1);
};

// On the main thread: runs `work` on a thread of its own while `app` serves posted tasks, until
// `work` has returned; then closes the loop and destroys, here on the main thread, the plugin
// instances whose nodes are gone, before the process ends. When a plugin's teardown holds the
// main thread past its bound once `work` is done, the process ends there with `status()`,
// logged (what `work` finalised is on disk by then).
void serve_while(
    PrintingAppHandle& app, const std::function<void()>& work, const std::function<int()>& status = [] { return 0; });

// Logs that the main thread is held, flushes the standard streams and ends the process.
[[noreturn]] void end_without_main_thread(int status);

}  // namespace tavrin::tools
