/*
 * Runs a GLib main loop on a thread of its own and hands it tasks from other threads. A task goes
 * into a mutex-guarded queue, and an idle source attached to the context wakes the loop, which
 * drains the queue in order. stop() sends its quit down the same path, so tasks queued earlier run
 * first.
 */
#include "tests/support/main_loop_handle.h"

#include <glib.h>

#include <future>

namespace tavrin::testing {

MainLoopHandle::MainLoopHandle() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, &started] {
    g_main_context_push_thread_default(context_);
    started.set_value(std::this_thread::get_id());
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  // Blocks until the thread has reported its id, so main_id_ is set before run_on_main_thread can
  // compare with it.
  main_id_ = id.get();
}

MainLoopHandle::~MainLoopHandle() { stop(); }

void MainLoopHandle::stop() {
  if (!thread_.joinable()) return;
  // Set before the quit is posted: run_on_main_thread refuses from here on, while post() itself
  // still takes the quit.
  ended_ = true;
  // Quit from inside the loop, so that a loop not yet running cannot miss it.
  (void)post([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::expected<void, std::string> MainLoopHandle::run_on_main_thread(std::function<void()> task) noexcept {
  if (ended_) return std::unexpected(std::string("the event loop has ended"));
  // Run at once: a caller on the loop's thread that queued a task and waited for it would block
  // the loop.
  if (std::this_thread::get_id() == main_id_) {
    task();
    return {};
  }
  try {
    return post(std::move(task));
  } catch (...) {
    return std::unexpected(std::string("the event loop cannot take the task"));
  }
}

std::expected<void, std::string> MainLoopHandle::post(std::function<void()> task) {
  {
    const std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(task));
  }
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        static_cast<MainLoopHandle*>(data)->run_queued();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
  return {};
}

void MainLoopHandle::run_queued() {
  for (;;) {
    std::function<void()> task;
    {
      const std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called with the mutex released, so other threads can queue more meanwhile; this same pass
    // picks those up, and their own idle sources may then find the queue empty.
    task();
  }
}

}  // namespace tavrin::testing
