/*
 * Each sender is a coroutine that wakes once per period, empties the node's rings into per-channel
 * buffers, has the encoders cut them into packets and awaits one datagram after another. A
 * process-wide map hands the senders out by node id, so the code that feeds a sender and the code
 * that reads its figures reach the same object. New rings come with a raised generation number, by
 * which the loop notices that its encoders and counters must start afresh. The tick count is
 * raised last in each round, and wait_sent builds on that.
 */
#include "audio/netaudio/sender/net_sender.h"

#include <fmt/format.h>

#include <map>
#include <thread>

#include "audio/netaudio/codec/channel_encoder.h"
#include "audio/netaudio/codec/packet.h"
#include "logs/log.h"
#include "logs/log_limit.h"
#include "runtime/time.h"
#include "runtime/udp_conn.h"

namespace tavrin::audio::netaudio::sender {

namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<NetSender>, std::less<>> senders;  // guarded by lock
};

Registry& registry() {
  static Registry r;
  return r;
}

// The family has to match the target's, as an IPv4 socket cannot send to an IPv6 address. Port 0
// lets the system pick the source port.
runtime::SocketAddr wildcard_for(const runtime::SocketAddr& target) {
  if (target.ip.is_v6()) return {boost::asio::ip::address_v6::any(), 0};
  return {boost::asio::ip::address_v4::any(), 0};
}

class FailureLog {
 public:
  // An empty answer from the limit means this failure is only counted; otherwise the answer is the
  // number to report.
  void failed(const runtime::SocketAddr& target, const runtime::ConnError& error) {
    const auto count = limit_.admit();
    if (!count) return;
    TLOG_WARN("net sender send failed", logs::field("target", target.to_string()),
              logs::field("error", error.display()), logs::field("failures", *count));
  }

 private:
  logs::LogLimit limit_{SEND_FAILURE_LOG_INTERVAL};
};

struct Channel {
  codec::ChannelEncoder encoder;
  std::vector<float> buffer;
  std::uint16_t sequence = 0;
};

}  // namespace

void NetSender::set_send_consumers(std::vector<streams::SampleConsumer> consumers) {
  {
    std::lock_guard lock(consumers_lock_);
    consumers_ = std::move(consumers);
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

boost::asio::awaitable<void> NetSender::send_loop(std::shared_ptr<NetSender> self,
                                                  std::shared_ptr<runtime::PacketConn> socket) {
  const SenderSettings& s = self->settings_;
  const int application = graph::libopus_application(s.application);
  std::vector<Channel> channels;
  std::optional<std::uint64_t> seen_generation;
  std::vector<std::vector<std::uint8_t>> packets;
  FailureLog failures;
  runtime::Interval ticks(SEND_PERIOD);
  for (;;) {
    if (!co_await ticks.tick()) co_return;  // cancelled
    {
      // The lock covers the draining only. It is released before the first co_await, since the
      // coroutine may resume on another thread and a std::mutex must be unlocked by the thread
      // that locked it.
      std::lock_guard lock(self->consumers_lock_);
      const std::uint64_t generation = self->generation_.load(std::memory_order_acquire);
      if (seen_generation != generation) {
        seen_generation = generation;
        channels.clear();
      }
      const std::size_t n = self->consumers_.size();
      while (channels.size() < n) channels.push_back({codec::ChannelEncoder(s.codec, s.bitrate, application), {}, 0});
      while (channels.size() > n) channels.pop_back();
      for (std::size_t i = 0; i < n; ++i) {
        auto& ring = self->consumers_[i];
        // Sized to what is queued now, then cut to what pop really delivered. Samples pushed in
        // between wait for the next tick, and an idle ring leaves an empty buffer.
        channels[i].buffer.resize(ring.queued());
        channels[i].buffer.resize(ring.pop(channels[i].buffer));
      }
    }
    packets.clear();
    for (std::size_t i = 0; i < channels.size(); ++i) {
      Channel& ch = channels[i];
      // The callback runs once per finished payload, so not at all while a frame is incomplete. It
      // cannot co_await, which is why packets are collected first. With two full Opus frames in
      // each of two rings the order is channel 0, 0, 1, 1.
      ch.encoder.push(ch.buffer, [&](std::span<const std::uint8_t> payload) {
        packets.push_back(codec::assemble_packet(s.codec, static_cast<std::uint8_t>(i), ch.sequence, payload));
      });
    }
    for (const auto& packet : packets) {
      auto sent = co_await socket->send_to(packet, s.target);
      if (sent) {
        self->bytes_.fetch_add(packet.size(), std::memory_order_relaxed);
        self->packets_.fetch_add(1, std::memory_order_relaxed);
      } else {
        // A failed packet is dropped, not retried. Its sequence number is already spent, so the
        // receiver sees a gap.
        failures.failed(s.target, sent.error());
      }
    }
    // The release pairs with the acquire in ticks(): whoever sees this count also sees the relaxed
    // byte and packet counts of the tick.
    self->ticks_.fetch_add(1, std::memory_order_release);
  }
}

std::shared_ptr<NetSender> get_or_create(runtime::Runtime& rt, std::string node_id, SenderSettings settings) {
  Registry& r = registry();
  // Held to the end, so that two calls for one id cannot both create a sender.
  std::lock_guard lock(r.lock);
  if (const auto it = r.senders.find(node_id); it != r.senders.end()) {
    if (it->second->settings() == settings) return it->second;
    std::lock_guard task(it->second->task_lock_);
    // The loop holds a reference to its own sender, so dropping the map entry alone would leave it
    // sending.
    if (it->second->task_) it->second->task_->abort();
    it->second->task_.reset();
    r.senders.erase(it);
  }
  auto sender = std::make_shared<NetSender>(settings);
  auto socket = runtime::UdpConn::bind(rt.executor(), wildcard_for(settings.target));
  if (!socket) {
    TLOG_WARN("net sender bind failed", logs::field("error", socket.error().display()));
  } else {
    TLOG_INFO("net sender started", logs::field("target", settings.target.to_string()));
    std::lock_guard task(sender->task_lock_);
    sender->task_.emplace(rt.spawn(NetSender::send_loop(sender, std::move(*socket))));
  }
  // Registered even when the bind failed: a later call with equal settings gets this silent sender
  // back and does not bind again.
  r.senders.emplace(std::move(node_id), sender);
  return sender;
}

std::optional<NetSenderStats> stats(std::string_view node_id) {
  Registry& r = registry();
  std::lock_guard lock(r.lock);
  const auto it = r.senders.find(node_id);
  if (it == r.senders.end()) return std::nullopt;
  return it->second->stats();
}

bool wait_sent(std::string_view node_id, std::chrono::milliseconds bound) {
  std::shared_ptr<NetSender> sender;
  {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    const auto it = r.senders.find(node_id);
    if (it == r.senders.end()) return false;
    // The copy keeps the sender alive while the wait below runs without the registry lock.
    sender = it->second;
  }
  // The tick running now may have drained its rings before the call: the one after it has not.
  const std::uint64_t until = sender->ticks() + 2;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (sender->ticks() < until) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tavrin::audio::netaudio::sender
