#pragma once

// For tests only: an application handle whose main thread is a thread of the test's own serving
// a GLib main context, posting to it as the desktop shell does (at once when already on it).

#include <glib.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "commands/app_handle.h"

namespace tavrin::testing {

class MainLoopThread final : public commands::AppHandle {
 public:
  MainLoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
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
  ~MainLoopThread() override { stop(); }
  MainLoopThread(const MainLoopThread&) = delete;
  MainLoopThread& operator=(const MainLoopThread&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    ended_ = true;
    // Quit from inside the loop, so that a loop not yet running cannot miss it.
    post([this] { g_main_loop_quit(loop_); });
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
    post(std::move(task));
    return {};
  }

 private:
  void post(std::function<void()> task) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::thread::id main_id_;
  std::atomic<bool> ended_{false};
};

}  // namespace tavrin::testing
