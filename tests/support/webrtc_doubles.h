#pragma once

// In-memory stand-ins for a peer connection and its data channels under the session tests: they
// record what the session sends and closes, and let a test deliver messages, open and close
// channels and report connection states. Steps run on the runtime given, as the stack's would.

#include "audio/webrtc/link.h"

#include <boost/asio/this_coro.hpp>
#include "audio/webrtc/session.h"
#include "commands/app_handle.h"
#include "lib/panic_hook.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "tests/support/capturing_app_handle.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::test {

class FakeChannel final : public audio::webrtc::Channel {
 public:
  FakeChannel(runtime::Runtime& rt, std::string label) : rt_(rt), label_(std::move(label)) {}

  const std::string& label() const noexcept override { return label_; }
  audio::webrtc::ChannelState state() const noexcept override { return state_.load(); }
  std::size_t buffered_amount() const noexcept override { return buffered.load(); }

  boost::asio::awaitable<bool> send_binary(std::span<const std::uint8_t> data) override {
    // A stalled channel: the send takes longer than any sender waits for it. Abandoned by its
    // caller, the sleep ends early, as a send the stack gives up on. Named locals throughout:
    // g++ 12 mishandles temporaries in co_await and co_return expressions.
    if (stalled) {
      co_await boost::asio::this_coro::throw_if_cancelled(false);
      auto pause = runtime::sleep(std::chrono::seconds(5));
      const auto slept = co_await std::move(pause);
      if (!slept) co_return false;
    }
    std::string what = "bin:";
    what.append(data.begin(), data.end());
    const bool accepted = accept(std::move(what));
    co_return accepted;
  }
  boost::asio::awaitable<bool> send_text(std::string_view text) override { co_return accept(std::string(text)); }
  boost::asio::awaitable<void> close() override {
    closes.fetch_add(1);
    closed_now();
    co_return;
  }

  void on_open(Step step) override {
    std::lock_guard lock(mutex_);
    open_ = std::move(step);
    if (state_ == audio::webrtc::ChannelState::Open) (void)rt_.spawn(open_());
  }
  void on_close(Step step) override {
    std::lock_guard lock(mutex_);
    close_ = std::move(step);
    if (state_ == audio::webrtc::ChannelState::Closed) (void)rt_.spawn(counted(close_, close_steps_done));
  }
  void on_message(MessageStep step) override {
    std::lock_guard lock(mutex_);
    message_ = std::move(step);
  }

  // The test's side.
  void open() {
    std::lock_guard lock(mutex_);
    state_ = audio::webrtc::ChannelState::Open;
    if (open_) (void)rt_.spawn(open_());
  }
  void closed_now() {
    std::lock_guard lock(mutex_);
    if (state_.exchange(audio::webrtc::ChannelState::Closed) == audio::webrtc::ChannelState::Closed) return;
    if (close_) (void)rt_.spawn(counted(close_, close_steps_done));
  }
  // Runs the message step to its end (from a plain thread).
  void deliver_text(std::string_view text) { deliver({true, {text.begin(), text.end()}}); }
  void deliver(audio::webrtc::ChannelMessage message) {
    MessageStep step;
    {
      std::lock_guard lock(mutex_);
      step = message_;
    }
    if (step) (void)rt_.block_on(step(std::move(message)));
  }
  bool wired() const {
    std::lock_guard lock(mutex_);
    return open_ && close_ && message_;
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  std::atomic<bool> send_ok{true};
  std::atomic<bool> stalled{false};
  std::atomic<std::size_t> buffered{0};
  std::atomic<int> closes{0};            // close() calls
  std::atomic<int> close_steps_done{0};  // close steps run to their end

 private:
  static boost::asio::awaitable<void> counted(Step step, std::atomic<int>& done) {
    co_await step();
    done.fetch_add(1);
  }
  bool accept(std::string what) {
    if (!send_ok || state_ != audio::webrtc::ChannelState::Open) return false;
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(what));
    return true;
  }

  runtime::Runtime& rt_;
  const std::string label_;
  std::atomic<audio::webrtc::ChannelState> state_{audio::webrtc::ChannelState::Connecting};
  mutable std::recursive_mutex mutex_;
  Step open_, close_;              // guarded by mutex_
  MessageStep message_;            // guarded by mutex_
  std::vector<std::string> sent_;  // guarded by mutex_
};

class FakeConnection final : public audio::webrtc::Connection {
 public:
  explicit FakeConnection(runtime::Runtime& rt) : rt_(rt) {}

  audio::webrtc::ConnectionState state() const noexcept override { return current.load(); }
  boost::asio::awaitable<void> close() override {
    closes.fetch_add(1);
    current = audio::webrtc::ConnectionState::Closed;
    co_return;
  }
  void on_state(StateStep step) override {
    std::lock_guard lock(mutex_);
    state_ = std::move(step);
  }
  void on_data_channel(ChannelStep step) override {
    std::lock_guard lock(mutex_);
    channel_ = std::move(step);
  }

  // The test's side: each runs its step to the end.
  void report(audio::webrtc::ConnectionState state) {
    current = state;
    StateStep step;
    {
      std::lock_guard lock(mutex_);
      step = state_;
    }
    if (step) (void)rt_.block_on(step(state));
  }
  void offer(std::shared_ptr<audio::webrtc::Channel> channel) {
    ChannelStep step;
    {
      std::lock_guard lock(mutex_);
      step = channel_;
    }
    if (step) (void)rt_.block_on(step(std::move(channel)));
  }

  std::atomic<int> closes{0};
  std::atomic<audio::webrtc::ConnectionState> current{audio::webrtc::ConnectionState::New};

 private:
  runtime::Runtime& rt_;
  std::mutex mutex_;
  StateStep state_;      // guarded by mutex_
  ChannelStep channel_;  // guarded by mutex_
};

namespace detail {
inline boost::asio::awaitable<void> insert_peer(std::shared_ptr<audio::webrtc::session::WebRtcSession> session,
                                                std::shared_ptr<audio::webrtc::session::PeerState> peer) {
  auto peers = co_await session->peers.lock();
  if (peers) (**peers)[peer->key] = std::move(peer);
}
}  // namespace detail

// Puts `peer` into the session's table under its key, as a handshake would.
inline void insert_peer(runtime::Runtime& rt, const std::shared_ptr<audio::webrtc::session::WebRtcSession>& session,
                        std::shared_ptr<audio::webrtc::session::PeerState> peer) {
  (void)rt.block_on(detail::insert_peer(session, std::move(peer)));
}

// The process-wide application handle, set once per test program to one that keeps every event.
inline commands::CapturingAppHandle& captured_events() {
  static const auto handle = [] {
    auto h = std::make_shared<commands::CapturingAppHandle>();
    if (!lib::APP_HANDLE.set(h)) std::abort();
    return h;
  }();
  return *handle;
}

}  // namespace tavrin::test
