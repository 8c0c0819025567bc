#pragma once

// For tests: an application handle whose main thread is a thread of its own serving a GLib main
// context, posting to it as the desktop shell does (at once when already on that thread).

#include "commands/app_handle.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace tavrin::testing {

class MainLoopHandle final : public commands::AppHandle {
 public:
  MainLoopHandle();
  ~MainLoopHandle() override;
  MainLoopHandle(const MainLoopHandle&) = delete;
  MainLoopHandle& operator=(const MainLoopHandle&) = delete;

  // Ends the loop after the tasks already posted; later posts are refused.
  void stop();
  std::thread::id main_id() const { return main_id_; }

  bool emit(std::string_view, const nlohmann::json&) noexcept override { return true; }
  std::expected<void, std::string> run_on_main_thread(std::function<void()> task) noexcept override;

 private:
  std::expected<void, std::string> post(std::function<void()> task);
  // On the loop's thread: runs the tasks queued so far, in order.
  void run_queued();

  // Handed over under a mutex of our own rather than through the source's data, so that
  // ThreadSanitizer, which cannot see GLib's own locking, sees the hand-over.
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::thread::id main_id_;
  std::atomic<bool> ended_{false};
};

}  // namespace tavrin::testing
