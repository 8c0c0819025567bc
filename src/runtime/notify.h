#pragma once

// A wake-up signal between tasks, without a value (tokio-style Notify).
// notify_one() wakes the oldest waiter, or stores one permit for the next notified() when nobody
// waits (permits do not add up). notify_waiters() wakes everyone waiting now and stores nothing.
// Both may be called from any thread; notified() from runtime coroutines.
// Cancellation: a notified() cancelled while queued returns Errc::Aborted; one cancelled after
// notify_one() picked it passes the permit on to the next waiter, so no notification is lost.

#include "runtime/errc.h"
#include "runtime/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>

namespace tavrin::runtime {

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  boost::asio::awaitable<std::expected<void, Errc>> notified();

 private:
  struct State {
    std::mutex mutex;
    bool permit = false;  // guarded by mutex
    detail::WaitList waiters;     // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::runtime
