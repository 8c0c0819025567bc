#pragma once

// What registering a graph input as a consumer of an inbound source gives: the consumer's tap
// map (shared with the source's registry, which changes it from other threads under its lock),
// the consumer's two cells, the demand lease that counts it as a listener, and the source's
// reset signals.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio/stream_recv/buffer_policy.h"
#include "audio/stream_recv/demand_lease.h"
#include "audio/stream_recv/playback_tap.h"
#include "audio/streams/atomic_f32.h"

namespace tavrin::audio::stream_recv {

// Channel key -> tap. The real-time reader only ever tries `lock`.
struct TapMap {
  std::mutex lock;
  std::map<std::string, PlaybackTap, std::less<>> taps;  // guarded by lock
};

struct ConsumerHandle {
  BufferPolicy buffer_policy = NETWORK_POLICY;
  std::shared_ptr<TapMap> tap_map = std::make_shared<TapMap>();
  // Playback-rate factor: written by the receiver, read by its taps.
  std::shared_ptr<streams::AtomicF32> rate_cell = std::make_shared<streams::AtomicF32>(1.0f);
  // Target depth in feed samples: written by the receiver, read by the registry.
  std::shared_ptr<std::atomic<std::uint32_t>> target_cell =
      std::make_shared<std::atomic<std::uint32_t>>(NETWORK_POLICY.initial_target);
  // Samples queued for the deepest group this receiver plays, as of its last block: the
  // latency its buffer adds now. Written by the receiver, read by the registry.
  std::shared_ptr<std::atomic<std::uint32_t>> depth_cell = std::make_shared<std::atomic<std::uint32_t>>(0);
  DemandLease demand_lease;  // holds nothing for sources without demand
  std::shared_ptr<const std::atomic<bool>> reset_in_progress;          // text-to-speech only
  std::shared_ptr<const std::atomic<std::uint64_t>> reset_generation;  // text-to-speech only
  bool is_adaptive = false;
};

}  // namespace tavrin::audio::stream_recv
