/*
 * Fans each inbound channel out to the registered consumers: a push copies its samples into one
 * ring per consumer, and the consumer's tap reads the other end. Channels of one group are kept at
 * the same moment by silence put in front of a new ring, worked out from sequence numbers and
 * queued depth. That only holds if no push slips in between, so pushing, attaching and registering
 * take the group's lock. Locks nest in one order: consumer list, group, then the feed map or a tap
 * map, with a feed's own locks innermost.
 */
#include "audio/stream_recv/fanout_registry.h"

#include <algorithm>
#include <limits>

#include "audio/health/health.h"
#include "audio/stream_recv/demand_signal.h"
#include "audio/streams/bulk_push_counted.h"
#include "logs/log.h"

namespace tavrin::audio::stream_recv {

namespace {

// The 16-bit distance from the low bits of an extended sequence number to `seq`, as signed.
std::int64_t seq_delta(std::uint16_t seq, std::uint64_t next_seq) noexcept {
  // Working modulo 65536 makes a wrap look like a small step: next_seq 65535 with seq 1 gives 2,
  // and next_seq 65538 with seq 65535 gives -3.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(next_seq)));
}

// Allocates its zeros, so it belongs to attaching and registering rather than to the push path.
// Silence that does not fit is not added to the feed's unheard count.
void push_silence(streams::SampleProducer& ring, std::size_t samples) {
  if (samples == 0) return;
  const std::vector<float> zeros(samples, 0.0f);
  (void)streams::bulk_push_counted(ring, zeros, 1, health::NET_RING_OVERRUN_SAMPLES);
}

// RT-safe on the producer side: drops rings whose reader is gone, then copies `samples` into
// the others. Mono rings take every sample that fits.
void push_all(ChannelFeed& feed, std::span<const float> samples) noexcept {
  std::lock_guard producers(feed.producers_lock);
  auto& rings = feed.ring_producers;
  // Nobody unregisters a ring from its feed: replacing or erasing a tap ends the reader, and the
  // next push drops the producer here.
  std::erase_if(rings, [](const streams::SampleProducer& p) { return !p.consumer_alive(); });
  for (auto& ring : rings) {
    const std::size_t pushed = streams::bulk_push_counted(ring, samples, 1, health::NET_RING_OVERRUN_SAMPLES);
    // The shortfall is added per ring, so 100 samples that fit in neither of two full rings count
    // as 200 unheard.
    if (pushed < samples.size()) feed.unheard->fetch_add(samples.size() - pushed, std::memory_order_relaxed);
  }
}

}  // namespace

// Hashes (64-bit FNV-1a) what stands before the last colon, so "p:0" and "p:1" share a group. Keys
// without a colon hash the empty prefix and all fall into one group.
std::uint64_t group_key_of(std::string_view channel_key) noexcept {
  const std::size_t colon = channel_key.rfind(':');
  const std::string_view prefix = colon == std::string_view::npos ? std::string_view{} : channel_key.substr(0, colon);
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : prefix) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

void broadcast_push(ChannelFeed& feed, std::uint16_t seq, std::uint16_t packets, std::span<const float> samples) {
  // Held over both the samples and the state, so whoever attaches a ring under this lock never
  // sees samples pushed whose packet is not yet in next_seq.
  std::lock_guard group(*feed.group_lock);
  push_all(feed, samples);
  std::lock_guard state(feed.state_lock);
  // Sets next_seq to the packet after seq, extended past 16 bits: 65535 with seq 65535 becomes
  // 65536. A late packet moves it back.
  feed.state.next_seq = static_cast<std::uint64_t>(static_cast<std::int64_t>(feed.state.next_seq) +
                                                   seq_delta(seq, feed.state.next_seq) + 1);
  // A push of 1920 samples in 2 packets records 960; with 0 packets the earlier size stays, which
  // also avoids dividing by zero.
  if (packets != 0) feed.state.samples_per_packet = static_cast<std::uint32_t>(samples.size() / packets);
  feed.state.last_push = std::chrono::steady_clock::now();
}

// Without reset support both reset cells stay null, and reset_channel tests for that.
FanoutRegistry::FanoutRegistry(BufferPolicy policy, std::uint32_t feed_rate, std::shared_ptr<DemandSignal> demand,
                               std::shared_ptr<PlaybackMetrics> metrics, bool with_reset)
    : policy_(policy),
      feed_rate_(feed_rate),
      demand_(std::move(demand)),
      metrics_(std::move(metrics)),
      reset_in_progress_(with_reset ? std::make_shared<std::atomic<bool>>(false) : nullptr),
      reset_generation_(with_reset ? std::make_shared<std::atomic<std::uint64_t>>(0) : nullptr) {}

std::shared_ptr<FanoutRegistry> FanoutRegistry::network() {
  return std::make_shared<FanoutRegistry>(NETWORK_POLICY, NETWORK_FEED_RATE, nullptr, nullptr, false);
}

std::shared_ptr<FanoutRegistry> FanoutRegistry::webrtc() {
  return std::make_shared<FanoutRegistry>(WEBRTC_POLICY, NETWORK_FEED_RATE, nullptr, nullptr, false);
}

std::shared_ptr<FanoutRegistry> FanoutRegistry::tts(std::shared_ptr<DemandSignal> demand,
                                                    std::shared_ptr<PlaybackMetrics> metrics) {
  return std::make_shared<FanoutRegistry>(TTS_POLICY, TTS_FEED_RATE, std::move(demand), std::move(metrics), true);
}

// Feeds attached under the same group get the same mutex, even when a channel is dropped and
// attached again, because the slot stays until clear().
std::shared_ptr<std::mutex> FanoutRegistry::group_lock_for(std::uint64_t group) {
  std::lock_guard lock(group_locks_lock_);
  auto& slot = group_locks_[group];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// The list does not keep a tap map alive, so a consumer whose map is gone has left. The caller
// must hold consumers_lock_.
void FanoutRegistry::prune_consumers() {
  std::erase_if(consumer_refs_, [](const ConsumerRef& c) { return c.tap_map.expired(); });
}

std::optional<PlaybackTap> FanoutRegistry::make_tap(std::uint64_t group, streams::SampleConsumer ring,
                                                    const ConsumerRef& consumer, bool is_started,
                                                    const ChannelFeed& feed) {
  auto tap = PlaybackTap::create(group, std::move(ring), consumer.output_rate, consumer.is_adaptive, is_started,
                                 consumer.rate_cell, feed_rate_, metrics_, feed.unheard);
  if (!tap) {
    TLOG_WARN("network channel not played", logs::error("error", tap.error()));
    return std::nullopt;
  }
  return std::move(*tap);
}

// Attaching a key that exists replaces its feed and each consumer's tap, so what was queued under
// the old tap is discarded.
std::shared_ptr<ChannelFeed> FanoutRegistry::attach_channel(std::string key, std::uint16_t first_seq) {
  const std::uint64_t group = group_key_of(key);
  auto feed = std::make_shared<ChannelFeed>();
  feed->group_lock = group_lock_for(group);

  std::lock_guard consumers(consumers_lock_);
  prune_consumers();
  std::lock_guard group_lock(*feed->group_lock);

  // The reference: the group's feed with the greatest next_seq (the last met on ties).
  std::shared_ptr<ChannelFeed> reference;
  std::string reference_key;
  FeedState reference_state;
  {
    std::lock_guard feeds(feeds_lock_);
    for (const auto& [k, f] : channel_feeds_) {
      if (group_key_of(k) != group) continue;
      FeedState st;
      {
        std::lock_guard state(f->state_lock);
        st = f->state;
      }
      if (!reference || st.next_seq >= reference_state.next_seq) {
        reference = f;
        reference_key = k;
        reference_state = st;
      }
    }
  }

  for (const ConsumerRef& consumer : consumer_refs_) {
    const auto tap_map = consumer.tap_map.lock();
    // A receiver may be destroyed between the pruning above and this point.
    if (!tap_map) continue;
    auto [producer, ring] = streams::make_ring<float>(policy_.ring_capacity);
    // While this is held, a receiver's try for the lock fails and it repeats its last block
    // instead of waiting.
    std::lock_guard taps(tap_map->lock);
    bool is_started = false;
    std::int64_t prefill = 0;
    if (reference) {
      std::int64_t depth = 0;
      if (const auto it = tap_map->taps.find(reference_key); it != tap_map->taps.end()) {
        depth = static_cast<std::int64_t>(it->second.queued());
        is_started = it->second.is_started();
      }
      // Silence that lines the new channel up with the reference: with 2880 samples queued there,
      // next_seq 100 and 960 per packet, a channel starting at 98 gets 2880 - 2 x 960 = 960, since
      // it still brings packets 98 and 99 itself. A negative result adds nothing. Without a
      // reference tap in this consumer the depth counts as 0.
      prefill = depth + seq_delta(first_seq, reference_state.next_seq) *
                            static_cast<std::int64_t>(reference_state.samples_per_packet);
    }
    if (prefill > 0)
      push_silence(producer, std::min<std::size_t>(static_cast<std::size_t>(prefill), policy_.ring_capacity / 2));
    {
      std::lock_guard producers(feed->producers_lock);
      feed->ring_producers.push_back(std::move(producer));
    }
    // The new tap takes over the reference's started state, so it need not fill a start depth
    // while its group is playing. On failure an older tap under this key goes too.
    if (auto tap = make_tap(group, std::move(ring), consumer, is_started, *feed))
      tap_map->taps.insert_or_assign(key, std::move(*tap));
    else
      tap_map->taps.erase(key);
  }

  {
    // Published last, with the consumer list still held: a push by key finds the feed only once
    // its rings are in place, and a consumer registering meanwhile cannot miss it.
    std::lock_guard feeds(feeds_lock_);
    channel_feeds_.insert_or_assign(std::move(key), feed);
  }
  return feed;
}

// For sources without sequence numbers: each call counts as one packet of the whole span. An
// unknown key is ignored.
void FanoutRegistry::push_channel(std::string_view key, std::span<const float> samples) {
  std::shared_ptr<ChannelFeed> feed;
  {
    std::lock_guard feeds(feeds_lock_);
    const auto it = channel_feeds_.find(key);
    if (it == channel_feeds_.end()) return;
    feed = it->second;
  }
  // The feed map is already released here, because a group lock must not be taken inside it.
  std::lock_guard group(*feed->group_lock);
  push_all(*feed, samples);
  std::lock_guard state(feed->state_lock);
  feed->state.next_seq += 1;
  feed->state.samples_per_packet = static_cast<std::uint32_t>(samples.size());
  feed->state.last_push = std::chrono::steady_clock::now();
}

// The flag goes up before the tap is swapped, and the generation rises before the flag comes down,
// so a reader that sees the flag down again with an acquire load also finds the new generation.
void FanoutRegistry::reset_channel(const std::string& key) {
  if (reset_in_progress_) reset_in_progress_->store(true, std::memory_order_release);
  (void)attach_channel(key, 0);
  if (reset_generation_) reset_generation_->fetch_add(1, std::memory_order_acq_rel);
  if (reset_in_progress_) reset_in_progress_->store(false, std::memory_order_release);
}

ConsumerHandle FanoutRegistry::register_consumer(std::uint32_t output_rate, bool is_adaptive) {
  ConsumerHandle handle;
  handle.buffer_policy = policy_;
  // The handle's cell starts with the network target, which is wrong for the other policies.
  handle.target_cell->store(policy_.initial_target);
  if (demand_) handle.demand_lease = DemandLease(demand_);
  handle.reset_in_progress = reset_in_progress_;
  handle.reset_generation = reset_generation_;
  handle.is_adaptive = is_adaptive;
  const ConsumerRef consumer{handle.rate_cell, handle.target_cell, handle.depth_cell,
                             handle.tap_map,   output_rate,        is_adaptive};

  std::lock_guard consumers(consumers_lock_);
  prune_consumers();
  // The feeds by group, taken under the feed-map lock and worked on after it: group locks are
  // always taken before the feed map (as attach_channel does), never inside it. Holding the
  // consumer list keeps attachments out meanwhile; a removal waits for it and then removes
  // the tap made here.
  std::map<std::uint64_t, std::vector<std::pair<std::string, std::shared_ptr<ChannelFeed>>>> groups;
  {
    std::lock_guard feeds(feeds_lock_);
    for (const auto& [k, f] : channel_feeds_) groups[group_key_of(k)].emplace_back(k, f);
  }
  // A feed pushed nothing for as long as a receiver takes to judge a channel stopped (a channel
  // of a sender's earlier graph, which it no longer sends) is stopped from the start: it holds
  // neither its group's alignment nor its start, and plays again once it is fed.
  const auto now = std::chrono::steady_clock::now();
  // Multiplying before dividing keeps the precision: at 48000 Hz a block of 1024 samples is about
  // 21333 microseconds.
  const std::chrono::microseconds stopped_after(std::uint64_t{TAP_IDLE_BLOCKS} * TAP_BLOCK_SAMPLES * 1000000 /
                                                feed_rate_);
  for (auto& [group, members] : groups) {
    // One member's lock serves for the group, as its feeds share it. It is held until the rings
    // are in, since a push after the states were read would spoil the alignment.
    std::lock_guard group_lock(*members.front().second->group_lock);
    std::vector<FeedState> states;
    std::vector<bool> stopped;
    std::uint64_t greatest = 0;
    for (auto& [k, f] : members) {
      std::lock_guard state(f->state_lock);
      states.push_back(f->state);
      stopped.push_back(now - f->state.last_push > stopped_after);
      if (!stopped.back()) greatest = std::max(greatest, f->state.next_seq);
    }
    // With next_seq 101 and 100 the newest packet is 100: the first feed has already sent it and
    // gets silence, the second will still push it. When all stand at 101, all get the same
    // silence. Zero means no live feed has sent anything, and nothing is added.
    const std::uint64_t newest = greatest == 0 ? 0 : greatest - 1;
    for (std::size_t i = 0; i < members.size(); ++i) {
      auto [producer, ring] = streams::make_ring<float>(policy_.ring_capacity);
      // This feed already carried the group's newest packet, which its siblings are still to
      // push: one packet of silence puts all rings of the group at the same moment.
      if (!stopped[i] && states[i].next_seq > newest && states[i].samples_per_packet != 0)
        push_silence(producer, std::min<std::size_t>(states[i].samples_per_packet, 48000));
      {
        std::lock_guard producers(members[i].second->producers_lock);
        members[i].second->ring_producers.push_back(std::move(producer));
      }
      // Not started, so the new consumer first fills its start depth.
      if (auto tap = make_tap(group, std::move(ring), consumer, false, *members[i].second)) {
        if (stopped[i]) tap->start_stopped();
        std::lock_guard taps(handle.tap_map->lock);
        handle.tap_map->taps.insert_or_assign(members[i].first, std::move(*tap));
      }
    }
  }
  consumer_refs_.push_back(consumer);
  return handle;
}

// The feed goes first, so a consumer registering later cannot pick it up; then the taps go. The
// two locks are taken one after the other, because elsewhere the feed map is locked inside the
// consumer list.
void FanoutRegistry::drop_channel(std::string_view key) {
  {
    std::lock_guard feeds(feeds_lock_);
    if (const auto it = channel_feeds_.find(key); it != channel_feeds_.end()) channel_feeds_.erase(it);
  }
  std::lock_guard consumers(consumers_lock_);
  prune_consumers();
  for (const ConsumerRef& consumer : consumer_refs_) {
    const auto tap_map = consumer.tap_map.lock();
    if (!tap_map) continue;
    std::lock_guard taps(tap_map->lock);
    if (const auto it = tap_map->taps.find(key); it != tap_map->taps.end()) tap_map->taps.erase(it);
  }
}

// Matches plain characters, so "p" also takes "pq:0" while "p:" does not. Consumers' taps stay,
// unlike in drop_channel.
void FanoutRegistry::drop_prefix(std::string_view prefix) {
  std::lock_guard feeds(feeds_lock_);
  std::erase_if(channel_feeds_, [&](const auto& entry) { return std::string_view(entry.first).starts_with(prefix); });
}

// Feeds and group mutexes still held elsewhere live on through their shared pointers.
void FanoutRegistry::clear() {
  {
    std::lock_guard feeds(feeds_lock_);
    channel_feeds_.clear();
  }
  {
    std::lock_guard consumers(consumers_lock_);
    consumer_refs_.clear();
  }
  std::lock_guard groups(group_locks_lock_);
  group_locks_.clear();
}

// The largest target among live consumers, such as 5408 for 2880 and 5408; empty when there are
// none.
std::optional<std::uint32_t> FanoutRegistry::buffer_depth() {
  std::lock_guard consumers(consumers_lock_);
  prune_consumers();
  std::optional<std::uint32_t> most;
  for (const ConsumerRef& c : consumer_refs_) most = std::max(most.value_or(0), c.target_cell->load());
  return most;
}

// Unlike the target, this is what was really queued as of each receiver's last block, so it can be
// 0 while consumers exist.
std::optional<std::uint32_t> FanoutRegistry::queued_depth() {
  std::lock_guard consumers(consumers_lock_);
  prune_consumers();
  std::optional<std::uint32_t> most;
  for (const ConsumerRef& c : consumer_refs_) most = std::max(most.value_or(0), c.depth_cell->load());
  return most;
}

}  // namespace tavrin::audio::stream_recv
