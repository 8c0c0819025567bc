#include "runtime/task.h"

#include "logs/log.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

namespace tavrin::runtime {

std::string JoinError::display() const {
  return kind == Kind::Aborted ? std::string("task aborted") : fmt::format("task panicked: {}", text);
}

namespace detail {

void TaskCore::request_abort() {
  boost::asio::any_io_executor strand;
  {
    std::lock_guard lock(mutex_);
    if (finished_ || abort_requested_) return;
    abort_requested_ = true;
    strand = strand_;
  }
  // The signal belongs to the task's strand; emit it there, and only while the task runs.
  boost::asio::post(strand, [self = shared_from_this()] {
    if (!self->done_on_strand_) self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskCore::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void TaskCore::finish(std::exception_ptr e) noexcept {
  done_on_strand_ = true;
  // The handler co_spawn left in the slot holds the strand too.
  signal_.slot().clear();
  std::optional<JoinError> failure;
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      if (err.code() == boost::asio::error::operation_aborted) {
        failure = JoinError{JoinError::Kind::Aborted, {}};
      } else {
        failure = JoinError{JoinError::Kind::Panicked, err.what()};
      }
    } catch (const std::exception& err) {
      failure = JoinError{JoinError::Kind::Panicked, err.what()};
    } catch (...) {
      failure = JoinError{JoinError::Kind::Panicked, "unknown exception"};
    }
  }
  // A handle may outlive the runtime: it must not keep the strand, which dies with the runtime.
  boost::asio::any_io_executor strand;
  std::lock_guard lock(mutex_);
  strand = std::move(strand_);
  if (abort_requested_) failure = JoinError{JoinError::Kind::Aborted, {}};
  if (failure && failure->kind == JoinError::Kind::Panicked) {
    TLOG_ERROR("task panicked", logs::field("cause", failure->text));
  }
  failure_ = std::move(failure);
  finished_ = true;
  joiners_.wake_all();
}

void TaskCore::refuse() noexcept {
  {
    std::lock_guard lock(mutex_);
    abort_requested_ = true;
  }
  finish(nullptr);
}

void TaskCore::abandon() noexcept {
  boost::asio::any_io_executor strand;
  std::lock_guard lock(mutex_);
  if (finished_) return;
  done_on_strand_ = true;
  // No worker runs any more, so the strand-only signal may be touched here; the handler co_spawn
  // left in its slot holds the strand, which must go before the runtime does.
  signal_.slot().clear();
  strand = std::move(strand_);
  abort_requested_ = true;
  failure_ = JoinError{JoinError::Kind::Aborted, {}};
  finished_ = true;
  joiners_.wake_all();
}

std::optional<JoinError> TaskCore::outcome_locked() const { return failure_; }

boost::asio::awaitable<std::optional<JoinError>> TaskCore::wait_outcome() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) co_return outcome_locked();
    }
    auto ready = [this] { return finished_; };
    const Wake how = co_await suspend(shared_from_this(), mutex_, joiners_, ready);
    if (how == Wake::Aborted) co_return JoinError{JoinError::Kind::Aborted, "join aborted"};
  }
}

std::optional<JoinError> TaskCore::blocking_wait_outcome() {
  std::unique_lock lock(mutex_);
  while (!finished_) block(lock, joiners_);
  return outcome_locked();
}

}  // namespace detail
}  // namespace tavrin::runtime
