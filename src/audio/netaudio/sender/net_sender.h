#pragma once

// LAN sender: the audio of one "netSender" output as UDP datagrams to one address, one packet
// stream per channel. A send task drains the node's per-channel rings every 20 ms, cuts and
// encodes them and sends the packets in channel order.
//
// Senders live in a process-wide registry by node id for the rest of the process; other send
// settings replace the node's sender (new socket, counters from 0); handing over new rings
// keeps the socket and restarts every channel's encoder and counter.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/graph/enumerations.h"
#include "audio/streams/spsc_ring.h"
#include "runtime/packet_conn.h"
#include "runtime/runtime.h"

namespace tavrin::audio::netaudio::sender {

inline constexpr std::chrono::milliseconds SEND_PERIOD{20};
// A failing send is logged once, then at most once in this time with the count in between.
inline constexpr std::chrono::seconds SEND_FAILURE_LOG_INTERVAL{5};

struct SenderSettings {
  runtime::SocketAddr target;
  graph::NetCodec codec = graph::NetCodec::Opus;
  std::int32_t bitrate = 0;  // bits per second, Opus only
  graph::OpusApplication application = graph::OpusApplication::Audio;
  friend bool operator==(const SenderSettings&, const SenderSettings&) = default;
};

struct NetSenderStats {
  std::uint64_t bytes = 0;  // of packets sent, headers included
  std::uint64_t packets = 0;
  friend bool operator==(const NetSenderStats&, const NetSenderStats&) = default;
};

class NetSender {
 public:
  explicit NetSender(SenderSettings settings) : settings_(std::move(settings)) {}

  const SenderSettings& settings() const noexcept { return settings_; }
  NetSenderStats stats() const noexcept { return {bytes_.load(), packets_.load()}; }
  // Ticks the send task has finished, its sends awaited.
  std::uint64_t ticks() const noexcept { return ticks_.load(std::memory_order_acquire); }

  // The consuming ends of the node's rings, one per channel in order (taken over). The next
  // tick rebuilds every channel: samples still in the old encoders are lost and every counter
  // starts again at 0.
  void set_send_consumers(std::vector<streams::SampleConsumer> consumers);

  // The send task: every SEND_PERIOD (the first at once) drains, encodes and sends. Ends only
  // when cancelled.
  static boost::asio::awaitable<void> send_loop(std::shared_ptr<NetSender> self,
                                                std::shared_ptr<runtime::PacketConn> socket);

 private:
  friend std::shared_ptr<NetSender> get_or_create(runtime::Runtime&, std::string, SenderSettings);

  const SenderSettings settings_;
  std::mutex consumers_lock_;
  std::vector<streams::SampleConsumer> consumers_;  // guarded by consumers_lock_
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> packets_{0};
  std::atomic<std::uint64_t> ticks_{0};
  std::mutex task_lock_;
  std::optional<runtime::Task<void>> task_;  // guarded by task_lock_
};

// The node's sender with these settings: the registered one when every setting (target with
// its IPv6 flow and scope, codec, bit rate, application) is equal, else a new one that replaces
// it, bound to the wildcard address of the target's family and started on `rt`. A socket that
// cannot be bound is logged ("net sender bind failed") and the sender sends nothing.
std::shared_ptr<NetSender> get_or_create(runtime::Runtime& rt, std::string node_id, SenderSettings settings);

// None when the node has no sender.
std::optional<NetSenderStats> stats(std::string_view node_id);

// Waits, at most `bound`, until the node's send task has finished two ticks begun after the call:
// what a stopped graph left in the rings has been sent and counted by then, so the figures read
// afterwards are final. False when the node has no sender or the bound passed first.
bool wait_sent(std::string_view node_id, std::chrono::milliseconds bound);

}  // namespace tavrin::audio::netaudio::sender
