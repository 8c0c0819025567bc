#pragma once

// Turns one received channel's packet payloads back into mono 48 kHz samples and fills in for
// packets that never arrived: Opus loss concealment where it can, silence otherwise.
//
// The format comes with each packet; the decoder keeps only the length of its last decoded
// frame. One owner at a time; codec failures are heard as silence and logged, held back to one
// record per interval with the count of failures it stands for.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/graph/enumerations.h"
#include "audio/netaudio/codec/packet.h"
#include "logs/log_limit.h"

struct OpusDecoder;

namespace tavrin::audio::netaudio::codec {

class ChannelDecoder {
 public:
  ChannelDecoder();
  ~ChannelDecoder();
  ChannelDecoder(ChannelDecoder&& other) noexcept;
  ChannelDecoder& operator=(ChannelDecoder&& other) noexcept;
  ChannelDecoder(const ChannelDecoder&) = delete;
  ChannelDecoder& operator=(const ChannelDecoder&) = delete;

  bool has_opus() const noexcept { return opus_ != nullptr; }
  std::size_t last_frame_len() const noexcept { return last_frame_len_; }

  // Appends the payload's samples to `out` (not cleared). A payload that yields nothing (empty
  // PCM, a failed Opus decode) appends the last frame's length of silence instead; the result is
  // the number of samples so filled (0 for a decoded payload). Samples that are not finite
  // become 0 and pcm-f32 samples beyond ±1000 (+60 dBFS) are bounded there: the graph never
  // sees them; louder than full scale below that comes through unchanged.
  std::size_t decode(graph::NetCodec format, std::span<const std::uint8_t> payload, std::vector<float>& out);

  // Appends the fill for `count` missing packets: at least count × the frame length, Opus
  // concealment first where it can run, zeros for the rest.
  void conceal_packets(graph::NetCodec format, std::uint16_t count, std::vector<float>& out);

 private:
  std::size_t frame_len(graph::NetCodec format) const noexcept;

  OpusDecoder* opus_ = nullptr;
  std::vector<float> scratch_;  // OPUS_FRAME samples
  std::size_t last_frame_len_ = 0;
  logs::LogLimit warnings_;
};

}  // namespace tavrin::audio::netaudio::codec
