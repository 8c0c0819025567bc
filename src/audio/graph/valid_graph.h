#pragma once

// The validated graph: what everything that builds or runs audio works from. Nodes are reduced
// to typed descriptions named by role id (a node's id, or for the receiving side of a
// collaborator node the id followed by "#recv"), edges to their ends, ports and kind. All plain
// values: a copy is deep and nothing refers back to the document, except RoleNode, which lives
// only inside one validation.
//
// Equality is the defaulted member-wise one throughout, which gives the rules the rest of the
// audio side relies on: floats compare by IEEE (NaN unequal to itself, 0.0 == -0.0), texts byte
// for byte, and what a description does not carry takes no part (an input's volume and
// auto-start stand outside InputSpec; a recording's "allowOverwrite" is not kept at all).

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/graph/effect_records.h"
#include "audio/graph/enumerations.h"
#include "audio/graph/node_kind.h"
#include "audio/graph/plugin_format.h"
#include "audio/graph/recording_format.h"
#include "json/fwd.h"

namespace tavrin::audio::graph {

// An IPv4 or IPv6 address with a port. Equal when family, address and port are.
struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> address{};  // network order; V4 uses the first 4 bytes, the rest stay 0
  std::uint16_t port = 0;

  // "192.0.2.1:5004" or "[2001:db8::1]:5004".
  std::string text() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Normal sorts before Sidechain where edges are sorted.
enum class EdgeKind : std::uint8_t { Normal, Sidechain };

struct InputSpec {
  struct Microphone {
    std::string device_id;
    friend bool operator==(const Microphone&, const Microphone&) = default;
  };
  struct SystemAudio {
    bool exclude_current_app;
    friend bool operator==(const SystemAudio&, const SystemAudio&) = default;
  };
  struct AppAudio {
    std::string bundle_id;
    friend bool operator==(const AppAudio&, const AppAudio&) = default;
  };
  struct AudioFile {
    std::string path;
    friend bool operator==(const AudioFile&, const AudioFile&) = default;
  };
  struct Tts {
    std::string event_id;  // trimmed
    std::string language;  // normalised
    friend bool operator==(const Tts&, const Tts&) = default;
  };
  struct NetReceiver {
    std::uint16_t port;
    // Channel indices the receiver plays; datagrams of higher ones are ignored. Not part of
    // equality: a new count reaches the running receiver without restarting it.
    std::uint32_t channels = 1;
    friend bool operator==(const NetReceiver& a, const NetReceiver& b) { return a.port == b.port; }
  };
  // The receiving role of a collaborator node.
  struct WebRtc {
    std::string node_id;  // the collaborator node id, without "#recv"
    std::uint32_t opus_bitrate;
    OpusApplication opus_application;
    friend bool operator==(const WebRtc&, const WebRtc&) = default;
  };

  std::variant<Microphone, SystemAudio, AppAudio, AudioFile, Tts, NetReceiver, WebRtc> variant;

  friend bool operator==(const InputSpec&, const InputSpec&) = default;
};

struct OutputSpec {
  struct Speaker {
    std::string device_id;
    friend bool operator==(const Speaker&, const Speaker&) = default;
  };
  struct FileRecording {
    std::string path;
    RecordingFormat format;
    std::uint16_t channels;  // 1 up to the format's limit
    friend bool operator==(const FileRecording&, const FileRecording&) = default;
  };
  struct NetSender {
    std::string node_id;
    SocketAddress target;
    std::uint32_t channels;  // 1..255
    std::uint32_t opus_bitrate;
    NetCodec codec;
    OpusApplication opus_application;
    friend bool operator==(const NetSender&, const NetSender&) = default;
  };
  // The sending role of a collaborator node.
  struct WebRtc {
    std::string node_id;
    std::uint32_t channels;  // 1..255; 1 for the dashboard-input profile
    std::uint32_t opus_bitrate;
    WebRtcProfile profile;
    NetCodec codec;  // pcm-i16 for the dashboard-input profile
    OpusApplication opus_application;
    friend bool operator==(const WebRtc&, const WebRtc&) = default;
  };

  std::variant<Speaker, FileRecording, NetSender, WebRtc> variant;

  friend bool operator==(const OutputSpec&, const OutputSpec&) = default;
};

// One variant per effect, meter and plugin kind, in NodeKind order. Each payload is the node's
// record exactly as read: the variant derives from it, so `gain.gain_db` reads directly and a
// variant passes wherever its record is expected.
struct EffectSpec {
  struct Gain : GainData {
    friend bool operator==(const Gain&, const Gain&) = default;
  };
  struct Mute : MuteData {
    friend bool operator==(const Mute&, const Mute&) = default;
  };
  struct ChannelBalance : ChannelBalanceData {
    friend bool operator==(const ChannelBalance&, const ChannelBalance&) = default;
  };
  struct Saturator : SaturatorData {
    friend bool operator==(const Saturator&, const Saturator&) = default;
  };
  struct Eq : EqData {
    friend bool operator==(const Eq&, const Eq&) = default;
  };
  struct LevelMeter {
    friend bool operator==(const LevelMeter&, const LevelMeter&) = default;
  };
  struct LufsMeter {
    friend bool operator==(const LufsMeter&, const LufsMeter&) = default;
  };
  struct Waveform {
    friend bool operator==(const Waveform&, const Waveform&) = default;
  };
  struct Spectrum {
    friend bool operator==(const Spectrum&, const Spectrum&) = default;
  };
  struct Limiter : LimiterData {
    friend bool operator==(const Limiter&, const Limiter&) = default;
  };
  struct Compressor : CompressorData {
    friend bool operator==(const Compressor&, const Compressor&) = default;
  };
  struct NoiseGate : NoiseGateData {
    friend bool operator==(const NoiseGate&, const NoiseGate&) = default;
  };
  struct Delay : DelayData {
    friend bool operator==(const Delay&, const Delay&) = default;
  };
  struct Reverb : ReverbData {
    friend bool operator==(const Reverb&, const Reverb&) = default;
  };
  struct NoiseSuppressor : NoiseSuppressorData {
    friend bool operator==(const NoiseSuppressor&, const NoiseSuppressor&) = default;
  };
  struct Declick : DeclickData {
    friend bool operator==(const Declick&, const Declick&) = default;
  };
  struct DeEsser : DeEsserData {
    friend bool operator==(const DeEsser&, const DeEsser&) = default;
  };
  struct Plugin {
    std::string node_id;
    std::string plugin_id;
    std::string path;
    std::optional<plugins::PluginFormat> format;
    std::optional<std::string> state;
    bool bypassed;
    friend bool operator==(const Plugin&, const Plugin&) = default;
  };

  std::variant<Gain, Mute, ChannelBalance, Saturator, Eq, LevelMeter, LufsMeter, Waveform, Spectrum, Limiter,
               Compressor, NoiseGate, Delay, Reverb, NoiseSuppressor, Declick, DeEsser, Plugin>
      variant;

  friend bool operator==(const EffectSpec&, const EffectSpec&) = default;
};

struct ValidInput {
  std::string id;  // role id
  InputSpec spec;
  float volume = 1.0f;     // initial gain, 1.0 unity
  bool auto_start = true;  // start at once (an audio file's "autoStart")
  friend bool operator==(const ValidInput&, const ValidInput&) = default;
};

struct ValidOutput {
  std::string id;  // role id
  OutputSpec spec;
  friend bool operator==(const ValidOutput&, const ValidOutput&) = default;
};

struct ValidEffect {
  std::string id;  // role id
  EffectSpec spec;
  friend bool operator==(const ValidEffect&, const ValidEffect&) = default;
};

struct ValidEdge {
  std::string from;                      // role id ("{node}#recv" when leaving a collaborator node)
  std::string to;                        // role id
  std::optional<std::string> from_port;  // "sourceHandle" unchanged
  std::optional<std::string> to_port;    // "targetHandle" unchanged
  EdgeKind kind = EdgeKind::Normal;
  friend bool operator==(const ValidEdge&, const ValidEdge&) = default;
};

struct ValidGraph {
  std::vector<ValidInput> inputs;    // every valid input role, routed or not, in role order
  std::vector<ValidOutput> outputs;  // routed output roles, in role order
  std::vector<ValidEffect> effects;  // routed effects, meters and plugins, in role order
  std::vector<ValidEdge> edges;      // edges with both ends kept, in document order
  friend bool operator==(const ValidGraph&, const ValidGraph&) = default;
};

enum class Role : std::uint8_t { Input, Output, Effect };

// The role of a node kind. A collaborator node has two roles and gets them only from role
// expansion; asking for its single role is a programming error.
constexpr Role role_of(NodeKind kind) {
  switch (group_of(kind)) {
    case NodeGroup::Input:
      return Role::Input;
    case NodeGroup::Output:
      return Role::Output;
    case NodeGroup::Effect:
    case NodeGroup::Meter:
      return Role::Effect;
    case NodeGroup::InputAndOutput:
      break;
  }
  std::abort();
}

// The unit validation works on; refers to the document node's raw data, so it never outlives the
// document it came from.
struct RoleNode {
  std::string id;                     // role id
  const json::Value* data = nullptr;  // never null once made
  Role role = Role::Effect;
  NodeKind kind = NodeKind::Gain;
};

}  // namespace tavrin::audio::graph
