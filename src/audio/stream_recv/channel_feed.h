#pragma once

// One decoded mono channel of an inbound source, as its receive task pushes it: one ring
// producer per live consumer, and where the channel's packet sequence stands.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/streams/spsc_ring.h"

namespace tavrin::audio::stream_recv {

struct FeedState {
  std::uint64_t next_seq = 0;            // extended (never wrapping) number of the next packet expected
  std::uint32_t samples_per_packet = 0;  // samples one packet carried at the last push
  std::chrono::steady_clock::time_point last_push = std::chrono::steady_clock::now();  // or the attachment
};

struct ChannelFeed {
  std::shared_ptr<std::mutex> group_lock;  // shared by every feed of the group
  std::mutex producers_lock;
  std::vector<streams::SampleProducer> ring_producers;  // guarded by producers_lock
  std::mutex state_lock;
  FeedState state;  // guarded by state_lock
  // Samples pushed here that a consumer threw away unplayed (a full ring, latency given back, a
  // stalled channel catching up with its siblings), summed over the consumers. Only ever grows.
  std::shared_ptr<std::atomic<std::uint64_t>> unheard = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tavrin::audio::stream_recv
