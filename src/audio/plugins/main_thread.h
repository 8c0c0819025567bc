#pragma once

// Plugin instances live on the main thread (the one serving the desktop event loop). `run`
// hands one closure there from any other thread and waits, at most 5 seconds, for its answer;
// called on the main thread itself it runs the closure at once. A caller that timed out has
// cancelled nothing: the closure still runs when the main thread reaches it, and its answer is
// then dropped there, on the main thread.
//
// Plugin teardown (deactivate, destroy) runs on the main thread too, and a plugin may never
// return from it. Each teardown is watched (TeardownWatch): one that outlasts TEARDOWN_BOUND is
// logged by a watchdog thread with the instance it tears down, and from then until it returns
// the main thread reads as held: `run` no longer waits for it, and the hook the program set
// with `on_held` runs, so that a program that is ending can end without it.
//
// `ensure_ticker` starts, once per process, the detached thread "plugin-timer", which every
// 16 ms (plus the time to post) posts the hosts' periodic main-thread work without waiting for it.
// While a posted tick has not run yet the ticker posts no other, so a stalled main thread is
// followed by one tick, not a burst of them.

#include "commands/app_handle.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tavrin::audio::plugins::main_thread {

inline constexpr std::chrono::seconds ANSWER_TIMEOUT{5};
inline constexpr std::chrono::milliseconds TICK_PERIOD{16};
inline constexpr const char* NOT_READY = "app handle not ready";
inline constexpr const char* TIMED_OUT = "main-thread plugin op timed out";

// The process-wide application handle, or null while start-up has not set it.
commands::AppHandle* app_handle() noexcept;

inline constexpr std::chrono::milliseconds TEARDOWN_BOUND{1000};
// How often a caller waiting for the main thread looks whether a teardown now holds it.
inline constexpr std::chrono::milliseconds HELD_CHECK{20};

// Main thread, around one plugin instance's teardown calls; `what` names the instance.
class TeardownWatch {
 public:
  explicit TeardownWatch(std::string what);
  ~TeardownWatch();
  TeardownWatch(const TeardownWatch&) = delete;
  TeardownWatch& operator=(const TeardownWatch&) = delete;
};

// Any thread: whether the main thread is inside a teardown that has outlasted the bound.
bool held() noexcept;

// Replaces the hook run, on the watchdog thread, each time a teardown is found held.
void on_held(std::function<void()> hook);

// The bound the watchdog applies from now on (TEARDOWN_BOUND unless a test changes it).
void set_teardown_bound(std::chrono::nanoseconds bound);

namespace detail {

// A one-answer channel. The sending end travels with the closure; an answer whose receiver has
// gone is dropped by the sender, on the main thread.
template <typename T>
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> answer;
  bool closed = false;    // the sender is gone, with or without an answer
  bool receiving = true;  // the receiver still waits

  void send(T value) {
    {
      std::unique_lock lock(mutex);
      if (!receiving) {
        lock.unlock();
        return;  // `value` dies here, on the sender's thread
      }
      answer.emplace(std::move(value));
    }
    ready.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
  }
};

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  Sender(Sender&&) = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (channel_) channel_->close();
  }
  void send(T value) { channel_->send(std::move(value)); }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

template <typename F, typename T>
struct Job {
  F closure;
  Sender<T> sender;
};

}  // namespace detail

// Runs `closure` on the main thread through `handle` and returns its answer, or an error text:
// NOT_READY without a handle (the closure is dropped unrun), the handle's own text when the
// event loop cannot take the task, TIMED_OUT when no answer came within `timeout` or the task
// was dropped unrun. Holds no lock while it waits. Must not be used for work that itself waits
// on the calling thread.
template <typename F, typename T = std::invoke_result_t<F&>>
std::expected<T, std::string> run(commands::AppHandle* handle, F closure,
                                  std::chrono::nanoseconds timeout = ANSWER_TIMEOUT) {
  static_assert(!std::is_void_v<T>, "answer with std::monostate for nothing");
  if (!handle) return std::unexpected(std::string(NOT_READY));
  auto channel = std::make_shared<detail::Channel<T>>();
  auto job = std::make_shared<detail::Job<F, T>>(std::move(closure), detail::Sender<T>(channel));
  auto posted = handle->run_on_main_thread([job = std::move(job)]() mutable {
    if (!job) return;
    job->sender.send(job->closure());
    job.reset();  // closes the channel now, not when the task is freed
  });
  if (!posted) return std::unexpected(std::move(posted.error()));
  // A main thread held by a plugin's teardown would let the caller wait for nothing, whether it
  // was held before the call or came to be while the caller waited behind that teardown: the
  // wait looks again every HELD_CHECK.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(channel->mutex);
  while (!channel->answer && !channel->closed && !held()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    channel->ready.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, HELD_CHECK));
  }
  if (channel->answer) return std::move(*channel->answer);
  channel->receiving = false;
  return std::unexpected(std::string(TIMED_OUT));
}

// The same through the process-wide application handle.
template <typename F>
auto run(F closure) {
  return run(app_handle(), std::move(closure));
}

// `run` for a closure whose own answer may be an error text: a dispatch error becomes the
// answer's error.
template <typename F, typename A = std::invoke_result_t<F&>>
A run_expected(F closure) {
  auto answer = run(std::move(closure));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(*answer);
}

// `run` for a query: an empty answer when the main thread could not be reached.
template <typename F, typename A = std::invoke_result_t<F&>>
A run_or_empty(F closure) {
  auto answer = run(std::move(closure));
  return answer ? std::move(*answer) : A{};
}

// Whose periodic work a tick runs, in this order whichever host was activated first.
enum class TickWork { Clap, Vst3 };

// Sets the work the ticker runs for `host` on every tick (its tick_and_reclaim), replacing any
// set before. Each runs on the main thread.
void set_tick_work(TickWork host, std::function<void()> work);

// Starts the ticker on the first call in the process; later calls return at once. A ticker
// that cannot be spawned is not reported and never runs in this process.
void ensure_ticker();

// What each host does before its activation is dispatched: its tick work is set on its first
// call, then the ticker is started.
void start_ticking(TickWork host, std::function<void()> work);

}  // namespace tavrin::audio::plugins::main_thread
