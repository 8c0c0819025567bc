#pragma once

// What registering a graph input as a consumer of an inbound source gives: the consumer's tap
// map (shared with the source's registry, which changes it from other threads under its lock)
// and the demand lease that counts the consumer as a listener.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio/stream_recv/demand_signal.h"
#include "audio/stream_recv/playback_tap.h"

namespace tavrin::audio::stream_recv {

// Channel key -> tap. The real-time reader only ever tries `lock`.
struct TapMap {
  std::mutex lock;
  std::map<std::string, PlaybackTap, std::less<>> taps;  // guarded by lock
};

struct ConsumerHandle {
  std::shared_ptr<TapMap> tap_map = std::make_shared<TapMap>();
  DemandLease demand_lease;  // holds nothing for sources without demand
  bool is_adaptive = false;
};

}  // namespace tavrin::audio::stream_recv
