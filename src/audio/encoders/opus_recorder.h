#pragma once

#include <ogg/ogg.h>
#include <opus.h>

#include <array>

#include "audio/encoders/audio_encoder.h"
#include "audio/encoders/recording_file.h"
#include "audio/graph/enumerations.h"

namespace tavrin::audio::encoders::opus {

// Ogg Opus (RFC 7845) at 48000 Hz: OpusHead and OpusTags pages, then one 20 ms packet per page.
// Readable up to the last flushed page after each flush. Finalize encodes silence through the
// encoder's look-ahead and ends the stream at pre-skip + samples received, so that a decoder
// gives back exactly the frames that were written.
class OpusRecorder final : public AudioEncoder {
 public:
  static constexpr std::size_t PACKET_FRAMES = 960;
  static constexpr std::size_t PACKET_BYTES = 4000;

  static std::expected<BoxedEncoder, error::AppError> create(const std::string& path, std::uint16_t channels,
                                                             graph::OpusApplication application,
                                                             std::uint32_t bitrate);
  ~OpusRecorder() override;
  OpusRecorder(const OpusRecorder&) = delete;
  OpusRecorder& operator=(const OpusRecorder&) = delete;

  // Whole frames only; frames short of a packet wait for the next call.
  EncoderResult write_interleaved(std::span<const float> samples) override;
  EncoderResult flush() override;
  EncoderResult finalize() override;

 private:
  OpusRecorder(OpusEncoder* encoder, RecordingFile file, std::uint16_t channels, std::uint16_t pre_skip,
               std::uint32_t serial);

  EncoderResult write_header_pages();
  // Encodes one packet from `pcm` (PACKET_FRAMES frames) into packet_; its size, or the error.
  std::expected<std::size_t, error::AppError> encode(const float* pcm, std::string_view what);
  // One packet alone on its page.
  EncoderResult write_page(std::span<const unsigned char> packet, std::uint64_t granule, bool first, bool last,
                           std::string_view what);

  OpusEncoder* encoder_;
  RecordingFile file_;
  ogg_stream_state stream_{};
  std::vector<float> pending_;  // whole frames short of a packet
  std::array<unsigned char, PACKET_BYTES> packet_{};
  std::uint64_t granule_ = 0;   // 960 × audio packets written
  std::uint64_t received_ = 0;  // frames given to write_interleaved
  std::int64_t packet_no_ = 0;
  std::uint16_t channels_;
  std::uint16_t pre_skip_;
  std::uint32_t serial_;
};

// The bitrate libopus is given: the requested bits per second within [6000, 510000].
std::int32_t opus_bitrate(std::uint32_t requested) noexcept;
// The 19-byte identification header.
std::array<std::uint8_t, 19> opus_head(std::uint16_t channels, std::uint16_t pre_skip) noexcept;
// The stream serial from the wall clock: nanoseconds since the epoch modulo 2^32, 0xDEADBEEF
// before the epoch.
std::uint32_t serial_from_clock() noexcept;

}  // namespace tavrin::audio::encoders::opus
