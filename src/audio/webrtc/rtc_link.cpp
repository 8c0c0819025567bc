/*
 * Adapts the stack's data channel and peer connection to the Channel and Connection interfaces:
 * calls pass straight through and states are mapped by name. Events come the other way, through
 * handlers that capture the step and the runtime found at construction. Open, close, state and
 * new-channel events are spawned as tasks, or dropped when that runtime is null. Messages are not
 * spawned: their handler returns an awaitable to the stack.
 */
#include "audio/webrtc/rtc_link.h"

namespace tavrin::audio::webrtc {

namespace asio = boost::asio;

std::string_view to_string(ConnectionState state) noexcept {
  switch (state) {
    case ConnectionState::Unspecified: return "Unspecified";
    case ConnectionState::New: return "New";
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Disconnected: return "Disconnected";
    case ConnectionState::Failed: return "Failed";
    case ConnectionState::Closed: return "Closed";
  }
  return "Unspecified";
}

// A value outside the six listed falls through to Unspecified.
ConnectionState from_rtc(rtc::PeerConnectionState state) noexcept {
  switch (state) {
    case rtc::PeerConnectionState::New: return ConnectionState::New;
    case rtc::PeerConnectionState::Connecting: return ConnectionState::Connecting;
    case rtc::PeerConnectionState::Connected: return ConnectionState::Connected;
    case rtc::PeerConnectionState::Disconnected: return ConnectionState::Disconnected;
    case rtc::PeerConnectionState::Failed: return ConnectionState::Failed;
    case rtc::PeerConnectionState::Closed: return ConnectionState::Closed;
  }
  return ConnectionState::Unspecified;
}

namespace {

// Named coroutines, not coroutine lambdas, and named locals, not temporaries, in co_await
// expressions: g++ 12 destroys both twice.
asio::awaitable<void> forward_message(Channel::MessageStep step, rtc::DataChannelMessage message) {
  // The flag is inverted: the stack marks binary messages, while the first field of ChannelMessage
  // is true for the others.
  ChannelMessage forwarded{!message.binary, std::move(message.data)};
  co_await step(std::move(forwarded));
}

// The step is taken by value, so the coroutine's frame owns a copy that stays valid however long
// the step waits.
asio::awaitable<void> run_step(Channel::Step step) { co_await step(); }

asio::awaitable<void> run_state_step(Connection::StateStep step, ConnectionState state) { co_await step(state); }

asio::awaitable<void> run_channel_step(Connection::ChannelStep step, std::shared_ptr<rtc::DataChannel> channel) {
  // The wrapper is made inside the spawned task because its constructor asks for the current
  // runtime, which its own open and close handlers need.
  std::shared_ptr<Channel> wrapped = std::make_shared<RtcChannel>(std::move(channel));
  co_await step(std::move(wrapped));
}

}  // namespace

RtcChannel::RtcChannel(std::shared_ptr<rtc::DataChannel> channel)
    : channel_(std::move(channel)), runtime_(runtime::Runtime::current()) {}

ChannelState RtcChannel::state() const noexcept {
  switch (channel_->state()) {
    case rtc::DataChannelState::Connecting: return ChannelState::Connecting;
    case rtc::DataChannelState::Open: return ChannelState::Open;
    case rtc::DataChannelState::Closing: return ChannelState::Closing;
    case rtc::DataChannelState::Closed: return ChannelState::Closed;
  }
  return ChannelState::Closed;
}

// The span does not own its bytes: the caller must keep them in place until the await is over. The
// same holds for the text given to send_text.
asio::awaitable<bool> RtcChannel::send_binary(std::span<const std::uint8_t> data) {
  co_return co_await channel_->send(data);
}

asio::awaitable<bool> RtcChannel::send_text(std::string_view text) { co_return co_await channel_->send_text(text); }

asio::awaitable<void> RtcChannel::close() { co_await channel_->close(); }

// The stack calls open and close handlers as plain functions on its strand: their steps become
// tasks, so that a step may wait (for the peer table) without holding the strand.
void RtcChannel::on_open(Step step) {
  // Captures the runtime and the step but not this, so the handler does not depend on the
  // RtcChannel still being there.
  channel_->on_open([rt = runtime_, step = std::move(step)] {
    if (rt) (void)rt->spawn(run_step(step));
  });
}

void RtcChannel::on_close(Step step) {
  channel_->on_close([rt = runtime_, step = std::move(step)] {
    if (rt) (void)rt->spawn(run_step(step));
  });
}

void RtcChannel::on_message(MessageStep step) {
  // Each message gets its own copy of the step and takes over the message's data, so one that is
  // still waiting shares neither with the next.
  channel_->on_message(
      [step = std::move(step)](rtc::DataChannelMessage message) { return forward_message(step, std::move(message)); });
}

RtcConnection::RtcConnection(std::shared_ptr<rtc::PeerConnection> connection)
    : connection_(std::move(connection)), runtime_(runtime::Runtime::current()) {}

asio::awaitable<void> RtcConnection::close() { co_await connection_->close(); }

void RtcConnection::on_state(StateStep step) {
  connection_->on_state([rt = runtime_, step = std::move(step)](rtc::PeerConnectionState state) {
    // The state is converted before the task starts, so the step sees the state this event
    // reported and not a later one.
    if (rt) (void)rt->spawn(run_state_step(step, from_rtc(state)));
  });
}

void RtcConnection::on_data_channel(ChannelStep step) {
  connection_->on_data_channel([rt = runtime_, step = std::move(step)](std::shared_ptr<rtc::DataChannel> channel) {
    if (rt) (void)rt->spawn(run_channel_step(step, std::move(channel)));
  });
}

}  // namespace tavrin::audio::webrtc
