/*
 * Packets queue under mutex_, while readable_ only signals that the queue is worth a look. write()
 * and close() change the state first and notify after unlocking; read() checks the state before it
 * waits. A refused write changes nothing and signals nobody.
 */
#include "runtime/packet_buffer.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

namespace tavrin::runtime {

std::string_view PacketBufferError::display() const noexcept {
  switch (kind) {
    case Kind::Closed: return "packet buffer closed";
    case Kind::Full: return "packet buffer full";
    case Kind::TooLarge: return "packet too large";
    case Kind::ShortBuffer: return "short buffer";
    case Kind::Aborted: return "packet read aborted";
  }
  return "packet buffer error";
}

std::expected<void, PacketBufferError> PacketBuffer::write(std::span<const std::uint8_t> packet) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(PacketBufferError{PacketBufferError::Kind::Closed});
    if (packet.size() > limits_.max_packet) return std::unexpected(PacketBufferError{PacketBufferError::Kind::TooLarge});
    const std::size_t cost = packet.size() + limits_.overhead;
    // The overhead counts against the limit too: with the defaults an empty packet still costs 2,
    // so 500,000 of them fill the buffer.
    if (bytes_ + cost > limits_.max_bytes) return std::unexpected(PacketBufferError{PacketBufferError::Kind::Full});
    packets_.emplace_back(packet.begin(), packet.end());
    bytes_ += cost;
  }
  readable_.notify_one();
  return {};
}

boost::asio::awaitable<std::expected<std::size_t, PacketBufferError>> PacketBuffer::read(std::span<std::uint8_t> out) {
  for (bool woken = false;; woken = true) {
    // A read that lost a race (a time limit) must leave the packet for the next read.
    if (woken && detail::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
      readable_.notify_one();
      co_return std::unexpected(PacketBufferError{PacketBufferError::Kind::Aborted});
    }
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return std::unexpected(PacketBufferError{PacketBufferError::Kind::Closed});
      if (!packets_.empty()) {
        std::vector<std::uint8_t> p = std::move(packets_.front());
        packets_.pop_front();
        bytes_ -= p.size() + limits_.overhead;
        // A 300-byte packet read into 100 bytes copies 100, but the whole packet has already left
        // the queue and its 302 bytes are released.
        const std::size_t n = std::min(p.size(), out.size());
        std::copy_n(p.begin(), n, out.begin());
        if (n < p.size()) co_return std::unexpected(PacketBufferError{PacketBufferError::Kind::ShortBuffer});
        co_return n;
      }
    }
    // A write that lands after the check above leaves a permit, so this wait ends at once. Permits
    // can also be stale: two writes followed by two reads leave one behind, and a third read wakes
    // on it, finds the queue empty and waits again.
    const auto notified = co_await readable_.notified();
    if (!notified) co_return std::unexpected(PacketBufferError{PacketBufferError::Kind::Aborted});
  }
}

void PacketBuffer::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    packets_.clear();
    bytes_ = 0;
  }
  readable_.notify_one();
}

std::size_t PacketBuffer::stored_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace tavrin::runtime
