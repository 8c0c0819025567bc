#include "audio/streams/bulk_push_counted.h"

#include <algorithm>

namespace tavrin::audio::streams {

std::size_t bulk_push_counted(SampleProducer& producer, std::span<const float> samples, std::size_t channels,
                              std::atomic<std::uint64_t>& dropped_counter) noexcept {
  if (samples.empty()) return 0;
  const std::size_t frame = std::max<std::size_t>(channels, 1);
  std::size_t n = std::min(samples.size(), producer.free_space());
  n -= n % frame;
  // The producer's free space can only grow behind our back, so all n go in.
  const std::size_t pushed = producer.push(samples.first(n));
  if (const std::size_t dropped = samples.size() - pushed; dropped != 0)
    dropped_counter.fetch_add(dropped, std::memory_order_relaxed);
  return pushed;
}

}  // namespace tavrin::audio::streams
