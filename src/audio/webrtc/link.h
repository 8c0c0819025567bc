#pragma once

// What a collaborator session needs of a peer connection and its data channels, as two small
// interfaces: the session, the control channel and the state handler are written against them,
// the WebRTC stack is one implementation (rtc_link.h), in-memory doubles are another.
//
// Handlers: each returns an asynchronous step; the implementation runs it to completion on the
// shared runtime. Message steps of one channel run one at a time, in arrival order. No
// implementation waits for a handler inside any of its own methods.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::audio::webrtc {

enum class ChannelState : std::uint8_t { Connecting, Open, Closing, Closed };

struct ChannelMessage {
  bool is_text = false;
  std::vector<std::uint8_t> data;
};

class Channel {
 public:
  using Step = std::function<boost::asio::awaitable<void>()>;
  using MessageStep = std::function<boost::asio::awaitable<void>(ChannelMessage)>;

  virtual ~Channel() = default;
  virtual const std::string& label() const noexcept = 0;
  virtual ChannelState state() const noexcept = 0;
  // Bytes accepted by a send that the transport has not taken yet.
  virtual std::size_t buffered_amount() const noexcept = 0;
  // False: the message was not accepted (the channel is not open, or it is too large).
  virtual boost::asio::awaitable<bool> send_binary(std::span<const std::uint8_t> data) = 0;
  virtual boost::asio::awaitable<bool> send_text(std::string_view text) = 0;
  virtual boost::asio::awaitable<void> close() = 0;
  // The open step runs at once when the channel is already open, the close step at once when
  // it is already closed.
  virtual void on_open(Step step) = 0;
  virtual void on_close(Step step) = 0;
  virtual void on_message(MessageStep step) = 0;
};

// W3C RTCPeerConnectionState, with the "unspecified" value a stack may report first.
enum class ConnectionState : std::uint8_t { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
// "Unspecified", "New", ... "Closed": the form the log records carry.
std::string_view to_string(ConnectionState state) noexcept;

class Connection {
 public:
  using StateStep = std::function<boost::asio::awaitable<void>(ConnectionState)>;
  using ChannelStep = std::function<boost::asio::awaitable<void>(std::shared_ptr<Channel>)>;

  virtual ~Connection() = default;
  virtual ConnectionState state() const noexcept = 0;
  virtual boost::asio::awaitable<void> close() = 0;
  // One handler each; a later call replaces the earlier one.
  virtual void on_state(StateStep step) = 0;
  virtual void on_data_channel(ChannelStep step) = 0;
};

}  // namespace tavrin::audio::webrtc
