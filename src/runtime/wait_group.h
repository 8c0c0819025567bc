#pragma once

// A wait group: a counter of active workers. A task hands each sub-task a Worker and may then
// wait(); the wait ends when every Worker has been destroyed, whatever the sub-tasks' outcome.
// worker() and Worker destruction from any thread; wait() from runtime coroutines (a cancelled
// wait returns Errc::Aborted).

#include "runtime/errc.h"
#include "runtime/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>

namespace tavrin::runtime {

class WaitGroup {
  struct State {
    std::mutex mutex;
    std::size_t workers = 0;  // guarded by mutex
    detail::WaitList waiters;         // guarded by mutex
  };

 public:
  class Worker {
   public:
    Worker(Worker&&) noexcept = default;
    Worker& operator=(Worker&&) noexcept;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker();

   private:
    friend class WaitGroup;
    explicit Worker(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void release() noexcept;
    std::shared_ptr<State> state_;
  };

  WaitGroup();

  Worker worker();
  std::size_t active() const;
  boost::asio::awaitable<std::expected<void, Errc>> wait() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::runtime
