/*
 * Turns media messages into float samples, joining a sample split between two messages through the
 * one pending byte.
 */
#include "audio/tts_stream/pcm16_decoder.h"

namespace tavrin::audio::tts_stream {

namespace {

float sample_of(std::uint8_t low, std::uint8_t high) noexcept {
  return static_cast<float>(static_cast<std::int16_t>(low | high << 8)) / 32768.0f;
}

}  // namespace

std::span<const float> Pcm16Decoder::decode(std::span<const std::uint8_t> message) {
  samples_.clear();
  samples_.reserve((message.size() + (pending_byte_ ? 1 : 0)) / 2);
  // An empty message leaves the pending byte for the next one; without this return, message[0]
  // below would be out of range.
  if (pending_byte_ && message.empty()) return {};
  std::size_t at = 0;
  if (pending_byte_) {
    samples_.push_back(sample_of(*pending_byte_, message[0]));
    pending_byte_.reset();
    at = 1;
  }
  for (; at + 2 <= message.size(); at += 2) samples_.push_back(sample_of(message[at], message[at + 1]));
  if (at < message.size()) pending_byte_ = message[at];
  return samples_;
}

}  // namespace tavrin::audio::tts_stream
