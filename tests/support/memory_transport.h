#pragma once

// A connected pair of in-memory transports standing in for DTLS under the SCTP and data-channel
// tests: what one end sends arrives at the other, posted to its strand (never inside the
// sender's call, as a real transport never delivers), after the end's one-way delay if it has
// one. A stalled end swallows what it is sent.

#include "rtc/transport/transport.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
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
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    if (watch_) watch_(bytes);
    if (loss_percent_ > 0 && std::uniform_int_distribution<int>(0, 99)(random_) < loss_percent_) return true;
    if (lose_ && lose_(bytes)) {
      lose_ = nullptr;
      if (on_lost_) on_lost_();
      return true;
    }
    if (hold_ && hold_(bytes)) {
      hold_ = nullptr;
      held_ = std::move(bytes);
      if (on_held_) on_held_();
      return true;
    }
    post_to(peer, std::move(bytes), delay_);
    if (held_) {
      post_to(peer, std::move(*held_), delay_);
      held_.reset();
    }
    return true;
  }

  // Any thread: this end stops receiving.
  void set_stalled(bool stalled) { stalled_.store(stalled); }
  // On the strand: the first packet this end sends that `matches` arrives after the one sent
  // next, as a packet overtaken on the network would; `held` runs when it is caught.
  void hold_back_once(std::function<bool(std::span<const std::uint8_t>)> matches, std::function<void()> held) {
    hold_ = std::move(matches);
    on_held_ = std::move(held);
  }
  // On the strand: the first packet this end sends that `matches` never arrives; `lost` runs then.
  void lose_once(std::function<bool(std::span<const std::uint8_t>)> matches, std::function<void()> lost) {
    lose_ = std::move(matches);
    on_lost_ = std::move(lost);
  }
  // On the strand: `percent` % of what this end sends from now on never arrives, at random (the
  // same packets for the same seed).
  void set_loss(int percent, unsigned seed) {
    loss_percent_ = percent;
    random_.seed(seed);
  }
  // Before start: what this end sends reaches the other end `delay` later.
  void set_delay(std::chrono::milliseconds delay) { delay_ = delay; }
  // On the strand: `sent` sees every packet this end sends, lost or not.
  void watch(std::function<void(std::span<const std::uint8_t>)> sent) { watch_ = std::move(sent); }

 private:
  static void post_to(const std::shared_ptr<MemoryTransport>& peer, std::vector<std::uint8_t> bytes,
                      std::chrono::milliseconds delay) {
    auto arrive = [peer, bytes = std::move(bytes)] {
      if (peer->state() == rtc::TransportState::Connected) peer->deliver(bytes);
    };
    if (delay.count() == 0) {
      boost::asio::post(peer->strand_, std::move(arrive));
      return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(peer->strand_, delay);
    timer->async_wait([timer, arrive = std::move(arrive)](const boost::system::error_code& ec) {
      if (!ec) arrive();
    });
  }

  boost::asio::any_io_executor strand_;
  std::weak_ptr<MemoryTransport> peer_;
  std::atomic<bool> stalled_{false};
  // On the strand only.
  std::function<bool(std::span<const std::uint8_t>)> hold_;
  std::function<void()> on_held_;
  std::optional<std::vector<std::uint8_t>> held_;
  std::function<bool(std::span<const std::uint8_t>)> lose_;
  std::function<void()> on_lost_;
  std::function<void(std::span<const std::uint8_t>)> watch_;
  std::chrono::milliseconds delay_{0};
  int loss_percent_ = 0;
  std::minstd_rand random_;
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
