/*
 * Turns a text message into a typed control frame, with nullopt for any parse or read failure, and
 * separately checks a ready frame against its session, where nullopt means that it fits.
 */
#include "audio/tts_stream/control_frame.h"

#include "audio/graph/language.h"
#include "json/parse.h"
#include "json/read.h"

namespace tavrin::audio::tts_stream {

std::optional<ControlFrame> read_control_frame(std::string_view text) {
  auto value = json::parse(text, json::DuplicateKeys::Refuse);
  if (!value) return std::nullopt;
  auto frame = json::read<ControlFrame>(*value);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::optional<SessionFailure> validate_ready(const ControlFrame& frame, const SessionKey& key) {
  bool matches = true;
  if (frame.version && *frame.version != 1) matches = false;
  // The key's language is already normalised, so only the frame's side is converted; one that
  // cannot be normalised counts as a mismatch.
  if (frame.language) {
    const auto normalised = graph::normalize_language(*frame.language);
    if (!normalised || *normalised != key.language) matches = false;
  }
  if (frame.event_id && *frame.event_id != key.event_id) matches = false;
  if (frame.format && *frame.format != "pcm_s16le") matches = false;
  if (frame.sample_rate && *frame.sample_rate != 24000) matches = false;
  if (frame.channels && *frame.channels != 1) matches = false;
  // A frame that carries only "op" gets here with nothing compared and passes.
  if (matches) return std::nullopt;
  return SessionFailure{std::string(FORMAT_MISMATCH), false};
}

}  // namespace tavrin::audio::tts_stream
