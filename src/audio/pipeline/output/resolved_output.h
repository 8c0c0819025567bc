#pragma once

#include "audio/graph/valid_graph.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tavrin::audio::pipeline::output {

// What starting an output needs beyond the graph.
struct ResolvedOutput {
  struct Speaker {
    std::string device_id;
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    friend bool operator==(const Speaker&, const Speaker&) = default;
  };
  struct File {
    std::uint16_t channels;
    std::uint32_t sample_rate;
    graph::RecordingFormat format;
    std::string path;
    friend bool operator==(const File&, const File&) = default;
  };
  // Network senders and collaborator outputs: nothing to resolve.
  struct Wire {
    friend bool operator==(const Wire&, const Wire&) = default;
  };

  std::variant<Speaker, File, Wire> variant;

  friend bool operator==(const ResolvedOutput&, const ResolvedOutput&) = default;
};

inline constexpr std::uint32_t DEFAULT_OUTPUT_RATE = 48000;

// A speaker always plays stereo at 48000 Hz (a requested rate is ignored); a recording runs at
// the requested rate, or 48000 when none is given. Cannot fail.
inline ResolvedOutput resolve_output(const graph::ValidOutput& output, std::optional<std::uint32_t> requested_rate) {
  using graph::OutputSpec;
  if (const auto* speaker = std::get_if<OutputSpec::Speaker>(&output.spec.variant)) {
    return {ResolvedOutput::Speaker{speaker->device_id, 2, DEFAULT_OUTPUT_RATE}};
  }
  if (const auto* rec = std::get_if<OutputSpec::FileRecording>(&output.spec.variant)) {
    return {ResolvedOutput::File{rec->channels, requested_rate.value_or(DEFAULT_OUTPUT_RATE), rec->format, rec->path}};
  }
  return {ResolvedOutput::Wire{}};
}

}  // namespace tavrin::audio::pipeline::output
