#pragma once

// Process-wide glitch counters. Real-time code never logs a dropped or padded sample: it adds
// to one of these, and the xrun thread reports growth once a second. All start at 0 with the
// process and only grow (CLOCK_LATE_MAX_US alone is cleared, by its one reader), so totals
// accumulate across pipelines.
//
// Writers: one relaxed fetch_add on the path that drops or pads; nothing else.
// Reader: the xrun thread only (snapshot, take_clock_late_max_us).

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tavrin::audio::health {

using Counter = std::atomic<std::uint64_t>;
static_assert(Counter::is_always_lock_free);

// All in samples unless they say otherwise.
extern Counter OUTPUT_UNDERRUN_SAMPLES;         // device asked for more than the speaker ring held
extern Counter CAPTURE_RING_OVERRUN_SAMPLES;    // capture block did not fit a consumer ring
extern Counter NET_RING_OVERRUN_SAMPLES;        // network audio (or its prefill) did not fit
extern Counter TAP_RING_OVERRUN_SAMPLES;        // cut tap or send ring full
extern Counter SPEAKER_RING_OVERRUN_SAMPLES;    // processed block did not fit the speaker ring
extern Counter SOURCE_TRIM_DROPPED_SAMPLES;     // removed by source queue trimming
extern Counter STAGING_OVERRUN_SAMPLES;         // refill did not fit a source's staging buffer
extern Counter CLOCK_LATE_BLOCKS;               // blocks: late clock ticks
extern Counter CLOCK_LATE_MAX_US;               // microseconds: largest lateness since last cleared
extern Counter OFFLOAD_STARVED_SAMPLES;         // offload return ring short: filled with silence
extern Counter OFFLOAD_RESYNC_DROPPED_SAMPLES;  // dropped to bring an offload return ring in step
extern Counter OFFLOAD_RING_OVERRUN_SAMPLES;    // block did not fit an offload input ring
extern Counter NON_FINITE_SAMPLES;              // NaN or infinity in a finished block: sent on as 0
extern Counter RESAMPLE_FAILED_CALLS;           // calls: a resampler refused its input and produced nothing
extern Counter NON_FINITE_INPUT_SAMPLES;        // NaN or infinity reaching an effect: its block taken as silence
extern Counter PLUGIN_NON_FINITE_BLOCKS;        // blocks: a plugin wrote NaN or infinity, sent on as silence
extern Counter FANOUT_DROPPED_SAMPLES;          // a file's block lost by a consumer that did not take it
extern Counter SOURCE_PADDED_SAMPLES;           // a running source's audio came too late: silence in its place
extern Counter PLUGIN_ABANDONED_SAMPLES;        // silence in place of a plugin given up inside its process call

inline constexpr std::size_t SNAPSHOT_SIZE = 19;
using Snapshot = std::array<std::pair<std::string_view, std::uint64_t>, SNAPSHOT_SIZE>;

// RT (any writer): one relaxed atomic add.
inline void count(Counter& counter, std::uint64_t n) noexcept { counter.fetch_add(n, std::memory_order_relaxed); }

// RT (clocks): raises CLOCK_LATE_MAX_US to `late_us` when that is larger; a short CAS loop.
void raise_clock_late_max_us(std::uint64_t late_us) noexcept;

// xrun thread: the largest lateness since the previous call, clearing it to 0.
std::uint64_t take_clock_late_max_us() noexcept;

// xrun thread: every counter by name, in the fixed reporting order. Each is read once with a
// plain load; the list is not a consistent cut across counters. Allocates nothing.
Snapshot snapshot() noexcept;

}  // namespace tavrin::audio::health
