#pragma once

// The closed sets of named values that travel as JSON tags: recording sample formats and
// presets, the Opus application mode, the codec of network audio and the profile of a WebRTC
// room. Each reads by the tag rules of the record reader (a string, or a map whose only key is
// the tag and whose content is null).

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "json/record.h"

namespace tavrin::audio::graph {

enum class WavBitDepth : std::uint8_t { F32, I24, I16 };
constexpr auto json_tags(std::type_identity<WavBitDepth>) { return json::tags("f32", "i24", "i16"); }

enum class FlacBitDepth : std::uint8_t { I24, I16 };
constexpr auto json_tags(std::type_identity<FlacBitDepth>) { return json::tags("i24", "i16"); }

enum class AiffBitDepth : std::uint8_t { I24, I16 };
constexpr auto json_tags(std::type_identity<AiffBitDepth>) { return json::tags("i24", "i16"); }

enum class FlacCompression : std::uint8_t { Fast, Default, Best };
constexpr auto json_tags(std::type_identity<FlacCompression>) { return json::tags("fast", "default", "best"); }

enum class OpusApplication : std::uint8_t { Audio, Voip, LowDelay };
constexpr auto json_tags(std::type_identity<OpusApplication>) { return json::tags("audio", "voip", "low-delay"); }

enum class NetCodec : std::uint8_t { PcmF32, PcmI16, Opus };
constexpr auto json_tags(std::type_identity<NetCodec>) { return json::tags("pcm-f32", "pcm-i16", "opus"); }

enum class WebRtcProfile : std::uint8_t { Collaborator, DashboardInput };
constexpr auto json_tags(std::type_identity<WebRtcProfile>) { return json::tags("collaborator", "dashboard-input"); }

// libopus's OPUS_APPLICATION_AUDIO, _VOIP and _RESTRICTED_LOWDELAY.
constexpr int libopus_application(OpusApplication application) {
  switch (application) {
    case OpusApplication::Audio:
      return 2049;
    case OpusApplication::Voip:
      return 2048;
    case OpusApplication::LowDelay:
      return 2051;
  }
  return 2049;
}

// The IPC arguments "opusApplication", "codec" and "profile" of a command.
json::Result<OpusApplication> decode_opus_application(std::string_view command, const json::CommandArgs& args);
json::Result<NetCodec> decode_codec(std::string_view command, const json::CommandArgs& args);
json::Result<WebRtcProfile> decode_profile(std::string_view command, const json::CommandArgs& args);

}  // namespace tavrin::audio::graph
