/*
 * Holds the single definition behind the header's extern declaration, starting at zero.
 */
#include "audio/pipeline/output/live_speaker_streams.h"

namespace tavrin::audio::pipeline::output {

std::atomic<std::uint64_t> LIVE_SPEAKER_STREAMS{0};

}  // namespace tavrin::audio::pipeline::output
