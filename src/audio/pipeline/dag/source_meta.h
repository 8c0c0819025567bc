#pragma once

#include "audio/input_bridge/input_bridge.h"
#include "audio/pipeline/dag/source_stats.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::audio::pipeline::dag {

// What the monitor's sources and graph are labelled with in place of an output id.
inline constexpr std::string_view MONITOR_LABEL = "monitor";

// The control side's description of one graph source (a capture ring or a cut tap), kept by the
// running pipeline for the xrun thread and the output latency query.
struct SourceMeta {
  std::string label;
  std::string output;               // the output id, or "monitor"
  std::optional<std::string> input;  // the input node id; none for a cut tap
  SourceStats stats;
  std::uint32_t channels = 0;
  std::uint32_t frames_per_block = 0;  // source frames per output block: ceil(rate × 1024 / output rate)
  std::optional<input_bridge::CaptureStats> capture_stats;  // attached by the caller
  std::uint32_t sample_rate = 0;
};

}  // namespace tavrin::audio::pipeline::dag
