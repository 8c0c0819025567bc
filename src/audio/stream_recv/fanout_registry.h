#pragma once

// The meeting point of one inbound source (a WebRTC session, a LAN receiver, a text-to-speech
// session) and the graph inputs that play it.
//
// Producers push each decoded mono channel into its feed, under a channel key ("{peer}:{n}",
// a LAN channel index, "0" for text-to-speech); every push is copied into one ring per live
// consumer. Feeds whose keys share the text before the last ":" form a group (one peer's
// channels), kept sample-aligned in every consumer: a ring made while its siblings already
// carry audio starts with the silence that puts its sample k at the same moment as theirs.
//
// Consumers are held weakly (through their tap maps): a consumer whose ChannelReceiver is gone
// is pruned at the next registration or attachment, and its rings stop receiving.
//
// Threads: pushes on receive tasks; registration on the audio control thread; removals on
// network tasks and command threads. The real-time readers touch only their own tap map (try)
// and atomics. Lock order: consumer list → group lock → feed map; then a feed's state, a
// consumer's tap map, a feed's producers, each briefly. (Registration reads the feed map first
// and takes the group locks after releasing it.) Nothing here reports an error: a full ring takes what fits and counts the rest
// in NET_RING_OVERRUN_SAMPLES.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/stream_recv/buffer_policy.h"
#include "audio/stream_recv/channel_feed.h"
#include "audio/stream_recv/consumer_handle.h"
#include "audio/stream_recv/playback_metrics.h"

namespace tavrin::audio::stream_recv {

class DemandSignal;

// FNV-1a (64-bit) of the key's text before its last ":"; keys without one share the group of
// the empty text.
std::uint64_t group_key_of(std::string_view channel_key) noexcept;

// Pushes one decoded push of `packets` packets (the concealment of lost ones and the packet
// itself) whose last sequence number is `seq` into every live ring of the feed, and moves the
// feed's sequence past it. Allocates nothing.
void broadcast_push(ChannelFeed& feed, std::uint16_t seq, std::uint16_t packets, std::span<const float> samples);

class FanoutRegistry {
 public:
  // LAN sources: the network policy at 48 kHz.
  static std::shared_ptr<FanoutRegistry> network();
  // WebRTC peers: the WebRTC policy at 48 kHz.
  static std::shared_ptr<FanoutRegistry> webrtc();
  // A text-to-speech source: the text-to-speech policy at 24 kHz, with its demand signal and
  // metrics, and fresh reset signals.
  static std::shared_ptr<FanoutRegistry> tts(std::shared_ptr<DemandSignal> demand,
                                             std::shared_ptr<PlaybackMetrics> metrics);

  const BufferPolicy& buffer_policy() const noexcept { return policy_; }
  std::uint32_t feed_rate() const noexcept { return feed_rate_; }

  // A new feed under `key` whose first packet carries `first_seq`; it replaces a feed of the
  // same key, and each live consumer gets a fresh ring and tap for it, pre-filled to line up
  // with the group's newest sibling.
  std::shared_ptr<ChannelFeed> attach_channel(std::string key, std::uint16_t first_seq);
  // Text-to-speech: pushes into the feed of `key`, one packet's worth; an unknown key does
  // nothing.
  void push_channel(std::string_view key, std::span<const float> samples);
  // Text-to-speech: replaces the feed of `key` with a fresh one, the receivers silent meanwhile.
  void reset_channel(const std::string& key);
  // A consumer at `output_rate`; it reads every feed there is and every one attached later. A
  // feed that pushed nothing for as long as a receiver takes to judge a channel stopped (a
  // channel the sender no longer sends) starts stopped there.
  ConsumerHandle register_consumer(std::uint32_t output_rate, bool is_adaptive);
  void drop_channel(std::string_view key);
  // Removes every feed whose key begins with `prefix`; the consumers' taps stay and go idle.
  void drop_prefix(std::string_view prefix);
  // Forgets every feed, consumer and group: consumers made before must register again.
  void clear();
  // The largest target depth of the live consumers, in feed samples; none without consumers.
  std::optional<std::uint32_t> buffer_depth();
  // The largest depth the live consumers hold now (their deepest group at their last block),
  // in feed samples; none without consumers.
  std::optional<std::uint32_t> queued_depth();

  FanoutRegistry(BufferPolicy policy, std::uint32_t feed_rate, std::shared_ptr<DemandSignal> demand,
                 std::shared_ptr<PlaybackMetrics> metrics, bool with_reset);
  FanoutRegistry(const FanoutRegistry&) = delete;
  FanoutRegistry& operator=(const FanoutRegistry&) = delete;

 private:
  struct ConsumerRef {
    std::shared_ptr<streams::AtomicF32> rate_cell;
    std::shared_ptr<std::atomic<std::uint32_t>> target_cell;
    std::shared_ptr<std::atomic<std::uint32_t>> depth_cell;
    std::weak_ptr<TapMap> tap_map;
    std::uint32_t output_rate;
    bool is_adaptive;
  };

  std::shared_ptr<std::mutex> group_lock_for(std::uint64_t group);
  void prune_consumers();  // consumers_lock_ held
  std::optional<PlaybackTap> make_tap(std::uint64_t group, streams::SampleConsumer ring, const ConsumerRef& consumer,
                                      bool is_started, const ChannelFeed& feed);

  const BufferPolicy policy_;
  const std::uint32_t feed_rate_;
  const std::shared_ptr<DemandSignal> demand_;
  const std::shared_ptr<PlaybackMetrics> metrics_;
  const std::shared_ptr<std::atomic<bool>> reset_in_progress_;
  const std::shared_ptr<std::atomic<std::uint64_t>> reset_generation_;

  std::mutex feeds_lock_;
  std::map<std::string, std::shared_ptr<ChannelFeed>, std::less<>> channel_feeds_;  // guarded by feeds_lock_
  std::mutex consumers_lock_;
  std::vector<ConsumerRef> consumer_refs_;  // guarded by consumers_lock_
  std::mutex group_locks_lock_;
  std::map<std::uint64_t, std::shared_ptr<std::mutex>> group_locks_;  // guarded by group_locks_lock_
};

}  // namespace tavrin::audio::stream_recv
