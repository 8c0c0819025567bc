#pragma once

// The one shared asynchronous runtime of the network side: an Asio io_context run by a few
// worker threads, every task on a strand of its own, plus a pool for blocking work.
//
//   runtime::Runtime rt;                       // RuntimeOptions for thread counts
//   auto task = rt.spawn(serve(conn));         // Task<T>: abort(), join()
//   auto v = co_await rt.spawn_blocking([] { return scan(); });
//
// Contract for code running on it:
//   - Every coroutine runs on a strand (spawn() guarantees it); primitives complete their waiters
//     on the waiter's own executor, and race() relies on that to decide a single winner.
//   - Never block a worker thread: blocking calls go through spawn_blocking().
//   - Runtime::current() names the runtime of the calling worker or blocking-pool thread, so
//     tasks can spawn further tasks with runtime::spawn().
// Shutdown (the destructor, or shutdown()): aborts every live task, waits for them to end (at most
// `shutdown_grace`), stops the workers and drains the blocking pool. Call it from a plain thread.

#include "runtime/blocking_pool.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace tavrin::runtime {

struct RuntimeOptions {
  std::size_t worker_threads = 2;
  std::size_t max_blocking_threads = 64;
  std::string name = "rt";  // thread names: "{name}-worker-{n}", "{name}-blocking-{n}"
  std::chrono::milliseconds shutdown_grace{5000};
};

class Runtime {
 public:
  Runtime();
  explicit Runtime(RuntimeOptions options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The runtime whose worker or blocking thread is calling; nullptr elsewhere.
  static Runtime* current() noexcept;

  // The io_context's executor (not a strand): for sockets and timers owned by no task.
  boost::asio::any_io_executor executor() const;
  // A fresh strand on the workers.
  boost::asio::any_io_executor make_strand() const;

  // Any thread. After shutdown began the task is aborted before it starts.
  template <typename T>
  Task<T> spawn(boost::asio::awaitable<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>();
    launch(state, detail::run_task<T>(state, std::move(body)));
    return Task<T>(std::move(state));
  }

  // Runs `fn` on the blocking pool and waits for its result. Cancelling the wait does not stop
  // `fn` (nothing can); its result is then dropped. An exception from `fn` becomes Panicked.
  template <typename F, typename R = std::invoke_result_t<F&>>
  boost::asio::awaitable<std::expected<R, JoinError>> spawn_blocking(F fn) {
    auto [tx, rx] = oneshot<std::expected<R, JoinError>>();
    const bool queued = blocking_.post([fn = std::move(fn), tx = std::move(tx)]() mutable {
      std::move(tx).send(invoke_catching(fn));
    });
    if (!queued) co_return std::unexpected(JoinError{JoinError::Kind::Aborted, {}});
    auto got = co_await rx.recv();
    if (!got) co_return std::unexpected(JoinError{JoinError::Kind::Aborted, {}});
    co_return std::move(*got);
  }

  // From a plain thread (never a worker): runs `body` as a task and waits for it.
  template <typename T>
  std::expected<T, JoinError> block_on(boost::asio::awaitable<T> body) {
    return spawn(std::move(body)).blocking_join();
  }

  void shutdown();

 private:
  struct Impl;

  void launch(std::shared_ptr<detail::TaskCore> core, boost::asio::awaitable<void> body);

  template <typename F, typename R = std::invoke_result_t<F&>>
  static std::expected<R, JoinError> invoke_catching(F& fn) noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return {};
      } else {
        return fn();
      }
    } catch (const std::exception& e) {
      return std::unexpected(JoinError{JoinError::Kind::Panicked, e.what()});
    } catch (...) {
      return std::unexpected(JoinError{JoinError::Kind::Panicked, "unknown exception"});
    }
  }

  std::unique_ptr<Impl> impl_;
  BlockingPool blocking_;
};

// Spawns on Runtime::current(); only from a thread of a runtime.
template <typename T>
Task<T> spawn(boost::asio::awaitable<T> body) {
  return Runtime::current()->spawn(std::move(body));
}

}  // namespace tavrin::runtime
