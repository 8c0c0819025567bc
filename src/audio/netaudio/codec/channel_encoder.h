#pragma once

// Cuts one channel's stream of mono 48 kHz samples into packet payloads of its format: 300
// samples as little-endian f32, 600 as little-endian i16, or 960 as one Opus packet. A tail
// shorter than a frame waits for the next push; nothing is ever padded or flushed.
//
// One owner (the task sending the channel); no locks. Codec failures are logged and never stop
// the stream: a frame Opus refuses is dropped, and an encoder that Opus would not create
// consumes its frames without sending.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "audio/graph/enumerations.h"

struct OpusEncoder;

namespace tavrin::audio::netaudio::codec {

class ChannelEncoder {
 public:
  // `bitrate` (bits per second) and `application` (the libopus value, see
  // graph::libopus_application) are used only for Opus.
  ChannelEncoder(graph::NetCodec format, std::int32_t bitrate, int application);
  ~ChannelEncoder();
  ChannelEncoder(ChannelEncoder&& other) noexcept;
  ChannelEncoder& operator=(ChannelEncoder&& other) noexcept;
  ChannelEncoder(const ChannelEncoder&) = delete;
  ChannelEncoder& operator=(const ChannelEncoder&) = delete;

  graph::NetCodec format() const noexcept { return format_; }
  bool has_opus() const noexcept { return opus_ != nullptr; }
  std::size_t pending() const noexcept { return pending_.size(); }

  // Appends `samples` and hands `sink` one payload per completed frame, in order, inside this
  // call. The payload is the encoder's own buffer: valid only during the sink call.
  using Sink = std::function<void(std::span<const std::uint8_t>)>;
  void push(std::span<const float> samples, const Sink& sink);

 private:
  graph::NetCodec format_;
  OpusEncoder* opus_ = nullptr;
  std::vector<float> pending_;
  std::vector<std::uint8_t> output_;  // MAX_PAYLOAD_BYTES, rebuilt for every packet
};

// The pcm-i16 value of one sample: clamped to [-1, 1], times 32767, truncated toward zero; NaN
// gives 0 and -1 gives -32767.
std::int16_t pcm_i16_of(float sample) noexcept;

}  // namespace tavrin::audio::netaudio::codec
