#pragma once

#include "audio/graph/valid_graph.h"
#include "error/app_error.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::audio::pipeline::input {

// The rate of every capture input.
inline constexpr std::uint32_t CAPTURE_SAMPLE_RATE = 48000;

// What starting a capture or file input needs beyond the graph: above all the rate and channel
// count of an audio file, learned by probing it.
struct ResolvedInput {
  struct Microphone {
    std::string device_id;
    friend bool operator==(const Microphone&, const Microphone&) = default;
  };
  struct SystemAudio {
    bool exclude_current_app = false;
    friend bool operator==(const SystemAudio&, const SystemAudio&) = default;
  };
  struct AppAudio {
    std::string app_id;
    friend bool operator==(const AppAudio&, const AppAudio&) = default;
  };
  struct AudioFile {
    std::uint32_t channels = 1;  // at least 1
    std::string path;
    friend bool operator==(const AudioFile&, const AudioFile&) = default;
  };

  std::variant<Microphone, SystemAudio, AppAudio, AudioFile> kind;
  std::uint32_t sample_rate = 0;  // Hz; 48000 for captures, the file's own rate for a file

  friend bool operator==(const ResolvedInput&, const ResolvedInput&) = default;
};

// Microphone, system audio and application audio resolve to 48000 Hz captures; an audio file is
// probed by resolve_audio_file. Text-to-speech, network and collaborator inputs have no
// resolved form (they reach the graph through the network fan-out); passing one is refused
// with "network inputs have no capture device".
std::expected<ResolvedInput, error::AppError> resolve_input(const graph::InputSpec& spec);

// The widest audio file an input plays. Every consumer of a file holds a second of it per
// channel, so a file of hundreds of channels would take hundreds of megabytes and seconds to
// start; meters and scopes show 64 channels at most as well.
inline constexpr std::uint32_t MAX_INPUT_CHANNELS = 64;

// Probes the file (its header, read through a 64 KiB buffer; nothing is decoded) and closes it
// again. Fails with a stream error: "open {}: {}", "unsupported format {}: {}",
// "no audio track in {}", "no audio codec params", "unknown sample rate"; with a validation
// error "audio file {} has {} channels; at most 64 are supported" for a wider file.
std::expected<ResolvedInput, error::AppError> resolve_audio_file(std::string_view path);

}  // namespace tavrin::audio::pipeline::input
