#pragma once

// The JSON control frames of the text-to-speech media socket ("tts.ready", "tts.reset",
// "tts.error"; any other "op" is ignored by the session), and the check of a ready frame
// against the session it arrived for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/tts_stream/session_failure.h"
#include "json/record.h"

namespace tavrin::audio::tts_stream {

struct ControlFrame {
  std::string op;
  std::optional<std::uint32_t> version;
  std::optional<std::string> event_id;
  std::optional<std::string> language;
  std::optional<std::string> provider;
  std::optional<std::string> format;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> channels;
  std::optional<std::string> message;
  std::optional<std::string> code;
  std::optional<std::string> reason;
  std::optional<bool> retryable;        // of "tts.error": absent means true
  std::optional<bool> publisher_ready;  // of "tts.ready": only an explicit false means not ready
  friend bool operator==(const ControlFrame&, const ControlFrame&) = default;
};

constexpr auto json_record(std::type_identity<ControlFrame>) {
  return json::record<ControlFrame>(
      "ControlFrame", json::field("op", &ControlFrame::op), json::field("version", &ControlFrame::version, json::none),
      json::field("eventId", &ControlFrame::event_id, json::none),
      json::field("language", &ControlFrame::language, json::none),
      json::field("provider", &ControlFrame::provider, json::none),
      json::field("format", &ControlFrame::format, json::none),
      json::field("sampleRate", &ControlFrame::sample_rate, json::none),
      json::field("channels", &ControlFrame::channels, json::none),
      json::field("message", &ControlFrame::message, json::none),
      json::field("code", &ControlFrame::code, json::none), json::field("reason", &ControlFrame::reason, json::none),
      json::field("retryable", &ControlFrame::retryable, json::none),
      json::field("publisherReady", &ControlFrame::publisher_ready, json::none));
}

// One text message of the media socket as a frame: an object (unknown keys skipped) or an array
// of the thirteen values in field order. None when it is not JSON, repeats a key, lacks "op",
// holds a value of the wrong type or range, or has anything but white space after the value.
std::optional<ControlFrame> read_control_frame(std::string_view text);

// What a session is for: the trimmed event id and the normalised language.
struct SessionKey {
  std::string event_id;
  std::string language;
  friend auto operator<=>(const SessionKey&, const SessionKey&) = default;
};

inline constexpr std::string_view FORMAT_MISMATCH =
    "The TTS stream format does not match Tavrin's mono 24 kHz contract.";

// Every field the ready frame gives must match the session (version 1, its language after
// normalisation, its event id byte for byte, "pcm_s16le", 24000 Hz, one channel); absent fields
// are not checked. A mismatch is a failure with FORMAT_MISMATCH that is not retryable.
std::optional<SessionFailure> validate_ready(const ControlFrame& frame, const SessionKey& key);

}  // namespace tavrin::audio::tts_stream
