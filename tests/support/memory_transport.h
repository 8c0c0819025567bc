#pragma once

// A connected pair of in-memory transports standing in for DTLS under the SCTP and data-channel
// tests: what one end sends arrives at the other, posted to its strand (never inside the
// sender's call, as a real transport never delivers). A stalled end swallows what it is sent.

#include "rtc/transport/transport.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrin::test {

class MemoryTransport final : public rtc::Transport, public std::enable_shared_from_this<MemoryTransport> {
 public:
  explicit MemoryTransport(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

  static std::pair<std::shared_ptr<MemoryTransport>, std::shared_ptr<MemoryTransport>> pair(
      const boost::asio::any_io_executor& strand) {
    auto a = std::make_shared<MemoryTransport>(strand);
    auto b = std::make_shared<MemoryTransport>(strand);
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
  }

  void start() override { set_state(rtc::TransportState::Connected); }
  void stop() override { set_state(rtc::TransportState::Closed); }
  bool send(std::span<const std::uint8_t> data) override {
    if (state() != rtc::TransportState::Connected) return false;
    auto peer = peer_.lock();
    if (!peer || peer->stalled_.load()) return true;  // lost on the way
    boost::asio::post(peer->strand_, [peer, bytes = std::vector<std::uint8_t>(data.begin(), data.end())] {
      if (peer->state() == rtc::TransportState::Connected) peer->deliver(bytes);
    });
    return true;
  }

  // Any thread: this end stops receiving.
  void set_stalled(bool stalled) { stalled_.store(stalled); }

 private:
  boost::asio::any_io_executor strand_;
  std::weak_ptr<MemoryTransport> peer_;
  std::atomic<bool> stalled_{false};
};

// Runs `fn` on `strand` and waits for its result.
template <typename F>
auto on_strand(const boost::asio::any_io_executor& strand, F fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto done = task.get_future();
  boost::asio::post(strand, [&task] { task(); });
  return done.get();
}

// A condition the test thread waits for, updated from the strand.
class Waiter {
 public:
  template <typename F>
  void update(F fn) {
    std::lock_guard lock(mutex_);
    fn();
    changed_.notify_all();
  }
  template <typename Pred>
  bool wait(Pred done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace tavrin::test
