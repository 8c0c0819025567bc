/*
 * Cuts the incoming samples into frames and turns each into a payload. push() adds samples to
 * pending_, encodes whole frames from its front by way of output_, calls the sink for each
 * payload, and then removes the consumed samples in one step. The libopus handle exists only for
 * the Opus format and has a single owner, so moves leave the source without it.
 */
#include "audio/netaudio/codec/channel_encoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "audio/netaudio/codec/packet.h"
#include "logs/log.h"

namespace tavrin::audio::netaudio::codec {

namespace {

// Writes the low byte first whatever the host's byte order: 0x7fff in two bytes becomes ff 7f.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::int16_t pcm_i16_of(float sample) noexcept {
  // std::clamp lets NaN through, and converting NaN to an integer is undefined, so it is caught
  // first.
  if (std::isnan(sample)) return 0;
  return static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
}

ChannelEncoder::ChannelEncoder(graph::NetCodec format, std::int32_t bitrate, int application)
    : format_(format), output_(MAX_PAYLOAD_BYTES, 0) {
  if (format != graph::NetCodec::Opus) return;
  int err = OPUS_OK;
  opus_ = opus_encoder_create(static_cast<opus_int32>(NET_RATE), 1, application, &err);
  if (opus_ == nullptr || err != OPUS_OK) {
    TLOG_WARN("opus encoder init failed", logs::field("error", std::string(opus_strerror(err))));
    if (opus_ != nullptr) opus_encoder_destroy(opus_);
    opus_ = nullptr;
    return;
  }
  // A refused bitrate is only logged; the encoder is kept and still used.
  if (const int set = opus_encoder_ctl(opus_, OPUS_SET_BITRATE(bitrate)); set != OPUS_OK)
    TLOG_WARN("set opus bitrate failed", logs::field("error", std::string(opus_strerror(set))));
}

ChannelEncoder::~ChannelEncoder() {
  if (opus_ != nullptr) opus_encoder_destroy(opus_);
}

ChannelEncoder::ChannelEncoder(ChannelEncoder&& other) noexcept
    : format_(other.format_),
      opus_(std::exchange(other.opus_, nullptr)),
      pending_(std::move(other.pending_)),
      output_(std::move(other.output_)) {}

ChannelEncoder& ChannelEncoder::operator=(ChannelEncoder&& other) noexcept {
  if (this != &other) {
    // The old handle must go before it is overwritten, or it would leak.
    if (opus_ != nullptr) opus_encoder_destroy(opus_);
    format_ = other.format_;
    opus_ = std::exchange(other.opus_, nullptr);
    pending_ = std::move(other.pending_);
    output_ = std::move(other.output_);
  }
  return *this;
}

void ChannelEncoder::push(std::span<const float> samples, const Sink& sink) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  const std::size_t frame = frame_samples(format_);
  std::size_t at = 0;
  // Only `at` moves inside the loop. With 2400 Opus samples pending it stops at 1920, and 480 stay
  // for the next push.
  for (; pending_.size() - at >= frame; at += frame) {
    const float* in = pending_.data() + at;
    switch (format_) {
      case graph::NetCodec::PcmF32:
        output_.clear();
        for (std::size_t i = 0; i < frame; ++i) put_le(output_, std::bit_cast<std::uint32_t>(in[i]), 4);
        sink(output_);
        break;
      case graph::NetCodec::PcmI16:
        output_.clear();
        for (std::size_t i = 0; i < frame; ++i)
          put_le(output_, static_cast<std::uint16_t>(pcm_i16_of(in[i])), 2);
        sink(output_);
        break;
      case graph::NetCodec::Opus: {
        // This break leaves the switch, not the loop, so the frame still counts as consumed and
        // pending_ cannot grow without end.
        if (opus_ == nullptr) break;
        output_.resize(MAX_PAYLOAD_BYTES);
        const opus_int32 n = opus_encode_float(opus_, in, static_cast<int>(frame), output_.data(),
                                               static_cast<opus_int32>(output_.size()));
        if (n < 0) {
          TLOG_WARN("opus encode failed", logs::field("error", std::string(opus_strerror(n))));
          break;
        }
        sink(std::span<const std::uint8_t>(output_).first(static_cast<std::size_t>(n)));
        break;
      }
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace tavrin::audio::netaudio::codec
