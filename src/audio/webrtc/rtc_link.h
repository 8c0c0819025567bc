/*
 * Declares two adapters, each holding a share of one stack object and the runtime that was current
 * when it was made. Queries read the stack object afresh and cache nothing; from_rtc translates
 * connection states for both the query and the event path.
 */
#pragma once

// The session's channel and connection interfaces over the project's WebRTC stack.

#include "audio/webrtc/link.h"
#include "rtc/datachannel/data_channel.h"
#include "rtc/peer/peer_connection.h"
#include "runtime/runtime.h"

#include <memory>

namespace tavrin::audio::webrtc {

class RtcChannel final : public Channel {
 public:
  // From a runtime task: the handlers' steps are spawned on the caller's runtime.
  explicit RtcChannel(std::shared_ptr<rtc::DataChannel> channel);

  const std::string& label() const noexcept override { return channel_->label(); }
  ChannelState state() const noexcept override;
  std::size_t buffered_amount() const noexcept override { return channel_->buffered_amount(); }
  boost::asio::awaitable<bool> send_binary(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<bool> send_text(std::string_view text) override;
  boost::asio::awaitable<void> close() override;
  void on_open(Step step) override;
  void on_close(Step step) override;
  void on_message(MessageStep step) override;

  // Gives a reference to the member, not a new share: copy it to keep the channel beyond this
  // object.
  const std::shared_ptr<rtc::DataChannel>& rtc() const noexcept { return channel_; }

 private:
  std::shared_ptr<rtc::DataChannel> channel_;
  // Not owned, and checked for null before use: the open and close handlers then do nothing.
  runtime::Runtime* runtime_;
};

ConnectionState from_rtc(rtc::PeerConnectionState state) noexcept;

class RtcConnection final : public Connection {
 public:
  // From a runtime task, as above.
  explicit RtcConnection(std::shared_ptr<rtc::PeerConnection> connection);

  ConnectionState state() const noexcept override { return from_rtc(connection_->state()); }
  boost::asio::awaitable<void> close() override;
  void on_state(StateStep step) override;
  void on_data_channel(ChannelStep step) override;

  const std::shared_ptr<rtc::PeerConnection>& rtc() const noexcept { return connection_; }

 private:
  std::shared_ptr<rtc::PeerConnection> connection_;
  // Not owned; when it is null, state and data-channel events are dropped.
  runtime::Runtime* runtime_;
};

}  // namespace tavrin::audio::webrtc
