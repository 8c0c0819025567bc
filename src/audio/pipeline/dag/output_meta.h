#pragma once

#include "audio/pipeline/speaker_io.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::audio::pipeline::dag {

// The control side's description of one running output graph, for the xrun thread.
struct OutputMeta {
  std::string label;  // "out={}" with the output id, or "monitor"
  std::shared_ptr<std::atomic<std::uint64_t>> block_counter;  // the graph's own cell
  std::uint64_t channels = 2;
  std::optional<output::SpeakerIo> speaker_io;  // speakers only
  std::uint32_t sample_rate = 0;
};

}  // namespace tavrin::audio::pipeline::dag
