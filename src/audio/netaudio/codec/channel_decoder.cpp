/*
 * Turns one network audio payload at a time into mono float samples appended to the caller's
 * vector, and fills in for packets that never came. Decoding remembers the length of the last
 * payload that gave samples, and both silence and concealment are sized from it. The Opus decoder
 * keeps state between calls, so payloads and losses must be handed over in stream order.
 */
#include "audio/netaudio/codec/channel_decoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>

#include "logs/log.h"

namespace tavrin::audio::netaudio::codec {

namespace {

// NaN has to go before the clamp, since std::clamp passes it through; an infinity becomes 0 too,
// not the limit.
float finite_or_zero(float v) noexcept { return std::isfinite(v) ? v : 0.0f; }

// Float audio may go past full scale and must come through as it was sent; only what is far above
// any real level (+60 dBFS) is a sender's fault, bounded before it reaches the graph.
constexpr float PCM_F32_LIMIT = 1000.0f;
float bound_sample(float v) noexcept { return std::clamp(finite_or_zero(v), -PCM_F32_LIMIT, PCM_F32_LIMIT); }

}  // namespace

ChannelDecoder::ChannelDecoder() : scratch_(OPUS_FRAME, 0.0f) {
  int err = OPUS_OK;
  opus_ = opus_decoder_create(static_cast<opus_int32>(NET_RATE), 1, &err);
  // Without a decoder the object still works: PCM decodes as usual and Opus payloads come out as
  // silence.
  if (opus_ == nullptr || err != OPUS_OK) {
    TLOG_WARN("opus decoder init failed", logs::field("error", std::string(opus_strerror(err))));
    if (opus_ != nullptr) opus_decoder_destroy(opus_);
    opus_ = nullptr;
  }
}

ChannelDecoder::~ChannelDecoder() {
  if (opus_ != nullptr) opus_decoder_destroy(opus_);
}

ChannelDecoder::ChannelDecoder(ChannelDecoder&& other) noexcept
    : opus_(std::exchange(other.opus_, nullptr)),
      scratch_(std::move(other.scratch_)),
      last_frame_len_(other.last_frame_len_),
      warnings_(other.warnings_) {}

ChannelDecoder& ChannelDecoder::operator=(ChannelDecoder&& other) noexcept {
  if (this != &other) {
    if (opus_ != nullptr) opus_decoder_destroy(opus_);
    opus_ = std::exchange(other.opus_, nullptr);
    scratch_ = std::move(other.scratch_);
    last_frame_len_ = other.last_frame_len_;
    warnings_ = other.warnings_;
  }
  return *this;
}

// The remembered length is not kept per format; the format's nominal length serves only until a
// first payload has decoded.
std::size_t ChannelDecoder::frame_len(graph::NetCodec format) const noexcept {
  return last_frame_len_ != 0 ? last_frame_len_ : frame_samples(format);
}

// Returns 0 when the payload gave samples, otherwise the number of silent samples appended in
// their place. Bytes short of a whole PCM sample are ignored: 7 bytes of PcmF32 give one sample.
std::size_t ChannelDecoder::decode(graph::NetCodec format, std::span<const std::uint8_t> payload,
                                   std::vector<float>& out) {
  const std::size_t before = out.size();
  switch (format) {
    case graph::NetCodec::PcmF32:
      for (std::size_t i = 0; i + 4 <= payload.size(); i += 4) {
        const std::uint32_t bits = std::uint32_t{payload[i]} | std::uint32_t{payload[i + 1]} << 8 |
                                   std::uint32_t{payload[i + 2]} << 16 | std::uint32_t{payload[i + 3]} << 24;
        out.push_back(bound_sample(std::bit_cast<float>(bits)));
      }
      break;
    case graph::NetCodec::PcmI16:
      for (std::size_t i = 0; i + 2 <= payload.size(); i += 2) {
        const auto v = static_cast<std::int16_t>(payload[i] | payload[i + 1] << 8);
        out.push_back(static_cast<float>(v) / 32767.0f);
      }
      break;
    case graph::NetCodec::Opus: {
      if (opus_ == nullptr) break;
      // A null payload makes Opus conceal, so an empty packet counts as decoded.
      const int n = opus_decode_float(opus_, payload.empty() ? nullptr : payload.data(),
                                      static_cast<opus_int32>(payload.size()), scratch_.data(),
                                      static_cast<int>(scratch_.size()), 0);
      if (n < 0) {
        if (const auto failures = warnings_.admit()) {
          TLOG_WARN("opus decode failed", logs::field("error", std::string(opus_strerror(n))),
                    logs::field("failures", *failures));
        }
        break;
      }
      for (int i = 0; i < n; ++i) out.push_back(finite_or_zero(scratch_[static_cast<std::size_t>(i)]));
      break;
    }
  }
  if (out.size() > before) {
    last_frame_len_ = out.size() - before;
    return 0;
  }
  // After a 240-sample payload, a failed one appends 240 zeros and returns 240; the remembered
  // length stays.
  out.resize(before + frame_len(format), 0.0f);
  return out.size() - before;
}

void ChannelDecoder::conceal_packets(graph::NetCodec format, std::uint16_t count, std::vector<float>& out) {
  const std::size_t before = out.size();
  const std::size_t wanted = std::size_t{count} * frame_len(format);
  if (format == graph::NetCodec::Opus && opus_ != nullptr) {
    for (std::uint16_t i = 0; i < count; ++i) {
      const int n = opus_decode_float(opus_, nullptr, 0, scratch_.data(), static_cast<int>(scratch_.size()), 0);
      if (n < 0) {
        if (const auto failures = warnings_.admit()) {
          TLOG_WARN("opus conceal failed", logs::field("error", std::string(opus_strerror(n))),
                    logs::field("failures", *failures));
        }
        break;
      }
      for (int k = 0; k < n; ++k) out.push_back(finite_or_zero(scratch_[static_cast<std::size_t>(k)]));
    }
  }
  // Pads but never cuts: with 3 packets of 480 wanted and a failure after the first 480 samples,
  // 960 zeros follow. PCM gets silence throughout.
  if (out.size() - before < wanted) out.resize(before + wanted, 0.0f);
}

}  // namespace tavrin::audio::netaudio::codec
