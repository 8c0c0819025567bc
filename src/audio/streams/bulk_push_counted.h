#pragma once

#include "audio/streams/spsc_ring.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::audio::streams {

// Pushes the largest whole number of `channels`-sample frames from the front of `samples` that
// fits into the ring, adds the samples not pushed (including a trailing partial frame) to
// `dropped_counter`, and returns the number pushed. Whole frames keep the reader's channels in
// place on rings of any width; a mono ring (channels 1) loses nothing that fits. An empty input
// does nothing. `channels` 0 counts as 1.
// RT (capture callbacks, workers, network receivers): no allocation, lock, logging or wait.
std::size_t bulk_push_counted(SampleProducer& producer, std::span<const float> samples, std::size_t channels,
                              std::atomic<std::uint64_t>& dropped_counter) noexcept;

}  // namespace tavrin::audio::streams
