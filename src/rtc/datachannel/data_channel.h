#pragma once

// One WebRTC data channel (RFC 8831) on its SCTP stream. State, buffered amount and the
// immutable fields may be read from any thread; sending, closing and setting handlers may be
// done from any task (they hop onto the stack's strand). Handlers run on that strand; message
// handlers one at a time, each run to completion before the next message is handed over.
//
// Buffered amount: the bytes of messages accepted by send() that the SCTP association has not
// taken yet (its send buffer was full). It grows while the peer stops acknowledging.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::rtc {

class DataChannelSet;

enum class DataChannelState : std::uint8_t { Connecting, Open, Closing, Closed };
std::string_view to_string(DataChannelState state) noexcept;

struct DataChannelInit {
  std::string label;
  std::string protocol;
  bool ordered = true;
};

struct DataChannelMessage {
  bool binary = true;
  std::vector<std::uint8_t> data;
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// Messages received and not yet taken by the message handler are held up to this many bytes,
// each counted with INCOMING_MESSAGE_CHARGE on top so that empty ones are bounded too: a peer
// that sends faster than the handler takes them loses its oldest waiting messages (counted in
// incoming_dropped) instead of growing the queue without bound. It is what the association's
// own receive buffer holds.
inline constexpr std::size_t INCOMING_LIMIT_BYTES = 1024 * 1024;
inline constexpr std::size_t INCOMING_MESSAGE_CHARGE = 64;

class DataChannel final : public std::enable_shared_from_this<DataChannel> {
 public:
  using MessageHandler = std::function<boost::asio::awaitable<void>(DataChannelMessage)>;

  // A channel is made before its association exists; the set gives it its stream id.
  DataChannel(boost::asio::any_io_executor strand, DataChannelInit init);

  // 0 until the channel set adopts it.
  std::uint16_t id() const noexcept { return id_.load(); }
  const std::string& label() const noexcept { return init_.label; }
  const std::string& protocol() const noexcept { return init_.protocol; }
  bool ordered() const noexcept { return init_.ordered; }
  DataChannelState state() const noexcept { return state_.load(); }
  std::size_t buffered_amount() const noexcept { return buffered_.load(); }
  // What waits for the message handler, charged as INCOMING_LIMIT_BYTES counts it, and how many
  // received messages were dropped to keep it within that bound.
  std::size_t incoming_bytes() const noexcept { return incoming_bytes_.load(); }
  std::uint64_t incoming_dropped() const noexcept { return incoming_dropped_.load(); }

  // false: the channel is not open, or the message exceeds the peer's maximum size.
  boost::asio::awaitable<bool> send(std::span<const std::uint8_t> data);
  boost::asio::awaitable<bool> send_text(std::string_view text);
  // Resolves once the close has begun; on_close tells when it ended.
  boost::asio::awaitable<void> close();

  // Runs at once (on the strand) if the channel is already open.
  void on_open(std::function<void()> handler);
  void on_close(std::function<void()> handler);
  void on_message(MessageHandler handler);

  // On the strand, for the channel set.
  void attach(std::weak_ptr<DataChannelSet> set, std::uint16_t id);
  bool send_now(bool binary, std::span<const std::uint8_t> data);
  void close_now();
  void opened();
  void received(DataChannelMessage message);
  void remote_reset();
  void closed();
  // Hands queued messages to SCTP; false: it is full again.
  bool flush();

 private:
  boost::asio::awaitable<void> run_message_handler(std::shared_ptr<DataChannel> self);
  void reset_when_drained();

  boost::asio::any_io_executor strand_;
  std::weak_ptr<DataChannelSet> set_;  // on the strand only
  std::atomic<std::uint16_t> id_{0};
  const DataChannelInit init_;
  std::atomic<DataChannelState> state_{DataChannelState::Connecting};
  std::atomic<std::size_t> buffered_{0};  // written on the strand only
  std::atomic<std::size_t> incoming_bytes_{0};      // written on the strand only
  std::atomic<std::uint64_t> incoming_dropped_{0};  // written on the strand only
  // The rest only on the strand.
  std::deque<DataChannelMessage> outgoing_;
  std::deque<DataChannelMessage> incoming_;
  bool handler_running_ = false;
  bool reset_sent_ = false;
  std::function<void()> open_handler_;
  std::function<void()> close_handler_;
  MessageHandler message_handler_;
};

}  // namespace tavrin::rtc
