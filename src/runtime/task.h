#pragma once

// A spawned task: a coroutine that runs on its own strand of the shared runtime.
//
// Task<T> is the handle (tokio JoinHandle). Destroying it detaches the task, which runs on.
//   abort()          any thread: asks the task to stop. The operation it waits on ends with
//                    Errc::Aborted and its next suspension unwinds it (Asio throws
//                    operation_aborted into the coroutine; the runtime catches it). A task that
//                    ends after abort() was asked reports JoinError::Aborted, whatever it returned.
//   join()           from a coroutine; blocking_join() from a plain thread. Each consumes the handle.
// A task that throws reports JoinError::Panicked with the exception's text; nothing escapes.

#include "runtime/errc.h"
#include "runtime/wait_list.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavrin::runtime {

struct JoinError {
  enum class Kind : std::uint8_t { Aborted, Panicked };
  Kind kind;
  std::string text;  // Panicked: what the exception said

  // "task aborted", "task panicked: {}".
  std::string display() const;
  friend bool operator==(const JoinError&, const JoinError&) = default;
};

class Runtime;

namespace detail {

class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  virtual ~TaskCore() = default;

  void request_abort();
  bool finished() const;

  // Runtime side.
  void bind(boost::asio::any_io_executor strand) {
    std::lock_guard lock(mutex_);
    strand_ = std::move(strand);
  }
  boost::asio::cancellation_signal& signal() { return signal_; }
  void finish(std::exception_ptr e) noexcept;  // on the task's strand
  void refuse() noexcept;                      // the task never started: it counts as aborted
  // Shutdown, once no worker runs any more: a task that outlived the grace period is finished
  // as Aborted and lets go of its strand, so joiners return and a later abort() touches nothing.
  void abandon() noexcept;

  // Joiners: the outcome once finished (nullopt: completed normally).
  boost::asio::awaitable<std::optional<JoinError>> wait_outcome();
  std::optional<JoinError> blocking_wait_outcome();

 private:
  std::optional<JoinError> outcome_locked() const;

  mutable std::mutex mutex_;
  bool finished_ = false;             // guarded by mutex_
  bool abort_requested_ = false;      // guarded by mutex_
  std::optional<JoinError> failure_;  // guarded by mutex_
  WaitList joiners_;                  // guarded by mutex_

  boost::asio::any_io_executor strand_;      // guarded by mutex_; released when finished
  boost::asio::cancellation_signal signal_;  // used on the strand only
  bool done_on_strand_ = false;              // strand only
};

template <typename T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
class TaskState final : public TaskCore {
 public:
  std::optional<ValueOf<T>> value;  // written by the task before it finishes
};

template <typename T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, boost::asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    state->value.emplace();
  } else {
    state->value.emplace(co_await std::move(body));
  }
}

}  // namespace detail

template <typename T>
class Task {
 public:
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  void abort() const { state_->request_abort(); }
  bool is_finished() const { return state_->finished(); }

  boost::asio::awaitable<std::expected<T, JoinError>> join() && {
    auto state = std::move(state_);
    auto failure = co_await state->wait_outcome();
    co_return take(*state, std::move(failure));
  }

  std::expected<T, JoinError> blocking_join() && {
    auto state = std::move(state_);
    auto failure = state->blocking_wait_outcome();
    return take(*state, std::move(failure));
  }

 private:
  friend class Runtime;
  explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

  static std::expected<T, JoinError> take(detail::TaskState<T>& s, std::optional<JoinError> failure) {
    if (failure) return std::unexpected(std::move(*failure));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*s.value);
    }
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace tavrin::runtime
