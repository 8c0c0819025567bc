#pragma once

// The binary messages of the text-to-speech media socket: 16-bit signed little-endian mono PCM
// at 24 kHz, whose message boundaries need not fall on sample boundaries. One decoder per
// connection attempt; its buffer is reused, so steady audio allocates nothing per message.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::audio::tts_stream {

inline constexpr std::uint32_t TTS_RATE = 24000;

class Pcm16Decoder {
 public:
  // The samples of `message` (v / 32768 each), a byte carried over from the previous message
  // first; an odd last byte is carried to the next one. The view lasts until the next call.
  std::span<const float> decode(std::span<const std::uint8_t> message);

 private:
  std::vector<float> samples_;
  std::optional<std::uint8_t> pending_byte_;
};

}  // namespace tavrin::audio::tts_stream
