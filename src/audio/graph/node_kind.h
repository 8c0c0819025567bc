#pragma once

#include <cstdint>
#include <type_traits>

#include "json/record.h"

namespace tavrin::audio::graph {

// The 28 node kinds in their defined order, which is also the order of the tags in the
// unknown-variant text.
enum class NodeKind : std::uint8_t {
  Microphone,
  SystemAudio,
  AppAudio,
  Speaker,
  FileRecording,
  Gain,
  Mute,
  ChannelBalance,
  Saturator,
  Eq,
  LevelMeter,
  LufsMeter,
  Waveform,
  Spectrum,
  Limiter,
  Compressor,
  NoiseGate,
  Delay,
  Reverb,
  NoiseSuppressor,
  Declick,
  DeEsser,
  AudioFile,
  Tts,
  WebRtcCollaborator,
  NetReceiver,
  NetSender,
  Plugin,
};
constexpr auto json_tags(std::type_identity<NodeKind>) {
  return json::tags("microphone", "systemAudio", "appAudio", "speaker", "fileRecording", "gain", "mute",
                    "channelBalance", "saturator", "eq", "levelMeter", "lufsMeter", "waveform", "spectrum", "limiter",
                    "compressor", "noiseGate", "delay", "reverb", "noiseSuppressor", "declick", "deEsser", "audioFile",
                    "tts", "webRtcCollaborator", "netReceiver", "netSender", "plugin");
}
inline constexpr std::size_t NODE_KIND_COUNT = 28;
static_assert(json::tags_of<NodeKind>().size() == NODE_KIND_COUNT);

// What a node is. Validation gives meters the role of effects; a collaborator node is split into
// a receiving and a sending role.
enum class NodeGroup : std::uint8_t { Input, Output, InputAndOutput, Effect, Meter };

constexpr NodeGroup group_of(NodeKind kind) {
  switch (kind) {
    case NodeKind::Microphone:
    case NodeKind::SystemAudio:
    case NodeKind::AppAudio:
    case NodeKind::AudioFile:
    case NodeKind::Tts:
    case NodeKind::NetReceiver:
      return NodeGroup::Input;
    case NodeKind::Speaker:
    case NodeKind::FileRecording:
    case NodeKind::NetSender:
      return NodeGroup::Output;
    case NodeKind::WebRtcCollaborator:
      return NodeGroup::InputAndOutput;
    case NodeKind::LevelMeter:
    case NodeKind::LufsMeter:
    case NodeKind::Waveform:
    case NodeKind::Spectrum:
      return NodeGroup::Meter;
    default:
      return NodeGroup::Effect;
  }
}

}  // namespace tavrin::audio::graph
