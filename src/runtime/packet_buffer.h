#pragma once

// A FIFO of whole packets between many writers and one reader, with a limit on the stored bytes
// (each packet counted with a fixed overhead) and on a single packet's size. write() never
// waits: a packet that does not fit is refused. read() waits, without a deadline, for the
// oldest packet or for close().
//
//   runtime::PacketBuffer buf({.max_bytes = 1'000'000, .max_packet = 65'535, .overhead = 2});
//   buf.write(datagram);                 // any thread
//   auto n = co_await buf.read(out);     // one runtime coroutine at a time

#include "runtime/notify.h"
#include "runtime/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace tavrin::runtime {

struct PacketBufferError {
  enum class Kind : std::uint8_t { Closed, Full, TooLarge, ShortBuffer, Aborted };
  Kind kind;
  // "packet buffer closed", "packet buffer full", "packet too large", "short buffer",
  // "packet read aborted".
  std::string_view display() const noexcept;
  friend bool operator==(PacketBufferError, PacketBufferError) = default;
};

struct PacketBufferLimits {
  std::size_t max_bytes = 1'000'000;
  std::size_t max_packet = 65'535;
  std::size_t overhead = 2;
};

class PacketBuffer {
 public:
  explicit PacketBuffer(PacketBufferLimits limits = {}) : limits_(limits) {}
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  std::expected<void, PacketBufferError> write(std::span<const std::uint8_t> packet);
  // The oldest packet's length. A packet longer than `out` is cut to fit, the rest of it lost,
  // and the read fails with ShortBuffer. Closed once closed (packets still queued are dropped).
  // A cancelled read takes nothing (Aborted), so a packet that arrives as it loses a race stays.
  boost::asio::awaitable<std::expected<std::size_t, PacketBufferError>> read(std::span<std::uint8_t> out);
  void close();
  std::size_t stored_bytes() const;

 private:
  const PacketBufferLimits limits_;
  mutable std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> packets_;  // guarded by mutex_
  std::size_t bytes_ = 0;                          // guarded by mutex_, overhead included
  bool closed_ = false;                            // guarded by mutex_
  Notify readable_;
};

}  // namespace tavrin::runtime
