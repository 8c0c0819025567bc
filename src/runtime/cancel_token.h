#pragma once

// A cancellation token: cancel() once, from any thread; every holder of a copy sees it.
// cancelled() completes when the token is (or already was) cancelled; is_cancelled() polls.
// Waiting on cancelled() is itself cancellable: it then returns Errc::Aborted.

#include "runtime/errc.h"
#include "runtime/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>

namespace tavrin::runtime {

class CancelToken {
 public:
  CancelToken();

  void cancel();
  bool is_cancelled() const noexcept;
  boost::asio::awaitable<std::expected<void, Errc>> cancelled() const;

 private:
  struct State {
    std::mutex mutex;
    std::atomic<bool> cancelled{false};  // written under mutex
    detail::WaitList waiters;                    // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::runtime
