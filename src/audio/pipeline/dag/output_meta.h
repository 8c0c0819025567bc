#pragma once

#include "audio/pipeline/speaker_io.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::audio::pipeline::dag {

// A plugin node of the graph that runs on an offload worker: the silence put out where the
// worker did not deliver in time (a plugin slower than real time, or one that hangs).
struct OffloadedPlugin {
  std::string node_id;
  std::shared_ptr<const std::atomic<std::uint64_t>> starved_samples;
  std::uint64_t channels = 2;
};

// The control side's description of one running output graph, for the xrun thread.
struct OutputMeta {
  std::string label;  // "out={}" with the output id, or "monitor"
  std::shared_ptr<std::atomic<std::uint64_t>> block_counter;  // the graph's own cell
  std::uint64_t channels = 2;
  std::optional<output::SpeakerIo> speaker_io;  // speakers only
  std::uint32_t sample_rate = 0;
  std::vector<OffloadedPlugin> offloaded_plugins;
};

}  // namespace tavrin::audio::pipeline::dag
