#pragma once

#include <atomic>
#include <cstdint>

namespace tavrin::audio::pipeline::output {

// Open speaker playback streams in the process: +1 when one opens, -1 when its handle is
// released. The xrun thread compares it with the speaker outputs of the running pipeline to
// find streams no output owns. Beside the health counters, not in their snapshot.
extern std::atomic<std::uint64_t> LIVE_SPEAKER_STREAMS;

}  // namespace tavrin::audio::pipeline::output
