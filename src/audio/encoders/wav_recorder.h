#pragma once

#include "audio/encoders/pcm_writer.h"

namespace tavrin::audio::encoders::wav {

enum class WavSampleFormat : std::uint8_t { F32, I24, I16 };

// RIFF/WAVE: 44-byte PCM header for integer depths, 58-byte IEEE-float header with a fact chunk
// for f32; never the extensible form. Complete and playable after every flush.
class WavRecorder final : public AudioEncoder {
 public:
  static std::expected<BoxedEncoder, error::AppError> create(const std::string& path, std::uint32_t sample_rate,
                                                             std::uint16_t channels, WavSampleFormat format);

  EncoderResult write_interleaved(std::span<const float> samples) override;
  EncoderResult flush() override;
  EncoderResult finalize() override;

 private:
  WavRecorder(PcmFileWriter writer, WavSampleFormat format) : writer_(std::move(writer)), format_(format) {}

  PcmFileWriter writer_;
  WavSampleFormat format_;
};

// The header as written at creation (empty-file sizes); exposed for tests.
std::vector<std::uint8_t> wav_header(std::uint32_t sample_rate, std::uint16_t channels, WavSampleFormat format);

// The RIFF size, the fact chunk's frame count (f32) and the data size for `frames` frames, each
// clamped to 0xFFFFFFFF when it does not fit 32 bits (the RIFF size after the addition); what
// every flush writes.
SizeFields wav_size_fields(std::uint64_t frames, std::uint16_t channels, WavSampleFormat format) noexcept;

}  // namespace tavrin::audio::encoders::wav
