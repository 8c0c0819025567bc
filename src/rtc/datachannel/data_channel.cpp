/*
 * Carries one channel through Connecting, Open, Closing and Closed, with a queue in each
 * direction. Sends, closes and handler changes hop to the strand, where the plain members are
 * touched without locks; sends take their own copy of the bytes along. Outgoing messages go
 * straight to the set, or wait in outgoing_ until flush() finds room. Incoming ones wait in
 * incoming_ for a single coroutine that feeds the message handler. A local close resets the stream
 * only after the outgoing queue has drained.
 */
#include "rtc/datachannel/data_channel.h"

#include "rtc/datachannel/data_channel_set.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::rtc {

namespace asio = boost::asio;

std::string_view to_string(DataChannelState state) noexcept {
  switch (state) {
    case DataChannelState::Connecting: return "connecting";
    case DataChannelState::Open: return "open";
    case DataChannelState::Closing: return "closing";
    case DataChannelState::Closed: return "closed";
  }
  return "connecting";
}

DataChannel::DataChannel(asio::any_io_executor strand, DataChannelInit init)
    : strand_(std::move(strand)), init_(std::move(init)) {}

void DataChannel::attach(std::weak_ptr<DataChannelSet> set, std::uint16_t id) {
  set_ = std::move(set);
  id_.store(id);
}

namespace {

// Named coroutines rather than lambdas: g++ 12 destroys a coroutine lambda's captures twice
// when co_spawn moves it.
asio::awaitable<bool> send_on_strand(std::shared_ptr<DataChannel> channel, bool binary,
                                     std::vector<std::uint8_t> bytes) {
  co_return channel->send_now(binary, bytes);
}

asio::awaitable<void> close_on_strand(std::shared_ptr<DataChannel> channel) {
  channel->close_now();
  co_return;
}

}  // namespace

asio::awaitable<bool> DataChannel::send(std::span<const std::uint8_t> data) {
  co_return co_await asio::co_spawn(
      strand_, send_on_strand(shared_from_this(), true, std::vector<std::uint8_t>(data.begin(), data.end())),
      asio::use_awaitable);
}

asio::awaitable<bool> DataChannel::send_text(std::string_view text) {
  co_return co_await asio::co_spawn(
      strand_, send_on_strand(shared_from_this(), false, std::vector<std::uint8_t>(text.begin(), text.end())),
      asio::use_awaitable);
}

asio::awaitable<void> DataChannel::close() {
  co_await asio::co_spawn(strand_, close_on_strand(shared_from_this()), asio::use_awaitable);
}

void DataChannel::on_open(std::function<void()> handler) {
  asio::post(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->open_handler_ = std::move(handler);
    // The channel may have opened before this posted step ran, and opened() will not fire again,
    // so the handler is called here instead.
    if (self->state() == DataChannelState::Open && self->open_handler_) self->open_handler_();
  });
}

void DataChannel::on_close(std::function<void()> handler) {
  asio::post(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->close_handler_ = std::move(handler);
    if (self->state() == DataChannelState::Closed && self->close_handler_) self->close_handler_();
  });
}

void DataChannel::on_message(MessageHandler handler) {
  asio::post(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->message_handler_ = std::move(handler);
    // Messages that came before a handler was set are still queued and need a coroutine started
    // now; a running one picks up the new handler by itself.
    if (!self->incoming_.empty() && !self->handler_running_ && self->message_handler_) {
      self->handler_running_ = true;
      asio::co_spawn(self->strand_, self->run_message_handler(self), asio::detached);
    }
  });
}

bool DataChannel::send_now(bool binary, std::span<const std::uint8_t> data) {
  auto set = set_.lock();
  if (!set || state() != DataChannelState::Open || data.size() > set->max_message_size()) return false;
  // With messages already waiting, a direct send would overtake them, so a new one joins the
  // queue. It also lands there on WouldBlock, and true then means accepted, not sent.
  if (outgoing_.empty()) {
    switch (set->send(id(), binary, data, !init_.ordered)) {
      case SctpTransport::SendResult::Sent: return true;
      case SctpTransport::SendResult::Failed: return false;
      case SctpTransport::SendResult::WouldBlock: break;
    }
  }
  outgoing_.push_back({binary, std::vector<std::uint8_t>(data.begin(), data.end())});
  buffered_.store(buffered_.load() + data.size());
  return true;
}

bool DataChannel::flush() {
  auto set = set_.lock();
  if (!set) return true;
  while (!outgoing_.empty()) {
    auto& front = outgoing_.front();
    const auto result = set->send(id(), front.binary, front.data, !init_.ordered);
    if (result == SctpTransport::SendResult::WouldBlock) return false;
    buffered_.store(buffered_.load() - front.data.size());
    outgoing_.pop_front();
  }
  // close_now() left the reset pending if messages were queued; the queue is empty now, so it can
  // go out.
  if (state() == DataChannelState::Closing) reset_when_drained();
  return true;
}

void DataChannel::close_now() {
  const auto s = state();
  if (s == DataChannelState::Closing || s == DataChannelState::Closed) return;
  state_.store(DataChannelState::Closing);
  reset_when_drained();
}

void DataChannel::reset_when_drained() {
  if (!outgoing_.empty() || reset_sent_) return;
  reset_sent_ = true;
  // RFC 8831 §6.7: closing is resetting our outgoing stream; the peer resets its own in turn.
  if (auto set = set_.lock()) set->reset_stream(id());
}

void DataChannel::opened() {
  // The set calls this for an acknowledgement and again for each data message, so just the first
  // call counts.
  if (state() != DataChannelState::Connecting) return;
  state_.store(DataChannelState::Open);
  if (open_handler_) open_handler_();
}

namespace {

std::size_t charge_of(const DataChannelMessage& message) noexcept {
  return message.data.size() + INCOMING_MESSAGE_CHARGE;
}

}  // namespace

void DataChannel::received(DataChannelMessage message) {
  if (state() == DataChannelState::Closed) return;
  // A 65536-byte message is charged 65600, so 15 fit in 1048576 and a 16th pushes out the oldest.
  std::size_t waiting = incoming_bytes_.load() + charge_of(message);
  incoming_.push_back(std::move(message));
  // The oldest waiting messages give way; the newest one always stays.
  while (waiting > INCOMING_LIMIT_BYTES && incoming_.size() > 1) {
    waiting -= charge_of(incoming_.front());
    incoming_.pop_front();
    incoming_dropped_.store(incoming_dropped_.load() + 1);
  }
  incoming_bytes_.store(waiting);
  if (!handler_running_ && message_handler_) {
    handler_running_ = true;
    asio::co_spawn(strand_, run_message_handler(shared_from_this()), asio::detached);
  }
}

void DataChannel::remote_reset() {
  if (state() == DataChannelState::Closed) return;
  // If our reset has gone out, this is the peer's answer to it; otherwise emptying the queue lets
  // reset_when_drained() send ours at once.
  if (!reset_sent_) {
    // The peer closed: what we still had queued cannot be delivered any more.
    outgoing_.clear();
    buffered_.store(0);
    state_.store(DataChannelState::Closing);
    reset_when_drained();
  }
  closed();
}

void DataChannel::closed() {
  if (state() == DataChannelState::Closed) return;
  // Set before the handler runs, so the handler sees Closed and a nested call returns early.
  // Messages in incoming_ are kept and can still reach their handler.
  state_.store(DataChannelState::Closed);
  outgoing_.clear();
  buffered_.store(0);
  if (close_handler_) close_handler_();
}

// The self parameter lives in the coroutine frame and keeps the channel alive while a handler is
// suspended.
asio::awaitable<void> DataChannel::run_message_handler(std::shared_ptr<DataChannel> self) {
  while (!incoming_.empty() && message_handler_) {
    auto message = std::move(incoming_.front());
    incoming_.pop_front();
    incoming_bytes_.store(incoming_bytes_.load() - charge_of(message));
    // A copy, because on_message() may replace the member while this handler is suspended.
    auto handler = message_handler_;
    try {
      co_await handler(std::move(message));
    } catch (const std::exception&) {
      // A failing handler loses its message, not the channel.
    }
  }
  // Nothing suspends between the loop's last test and this line, so no message can arrive
  // unnoticed in between.
  handler_running_ = false;
  (void)self;
}

}  // namespace tavrin::rtc
