#pragma once

#include "audio/encoders/pcm_writer.h"

namespace tavrin::audio::encoders::aiff {

enum class AiffSampleFormat : std::uint8_t { I24, I16 };

// AIFF with a 54-byte header (FORM, COMM, SSND), big-endian integer samples. Complete and
// playable after every flush.
class AiffRecorder final : public AudioEncoder {
 public:
  static std::expected<BoxedEncoder, error::AppError> create(const std::string& path, std::uint32_t sample_rate,
                                                             std::uint16_t channels, AiffSampleFormat format);

  EncoderResult write_interleaved(std::span<const float> samples) override;
  EncoderResult flush() override;
  EncoderResult finalize() override;

 private:
  AiffRecorder(PcmFileWriter writer, AiffSampleFormat format) : writer_(std::move(writer)), format_(format) {}

  PcmFileWriter writer_;
  AiffSampleFormat format_;
};

// The sample rate as an 80-bit IEEE extended number.
std::array<std::uint8_t, 10> extended_rate(std::uint32_t sample_rate) noexcept;
std::vector<std::uint8_t> aiff_header(std::uint32_t sample_rate, std::uint16_t channels, AiffSampleFormat format);

// The FORM size, the frame count and the SSND size for `frames` frames, each clamped to
// 0xFFFFFFFF when it does not fit 32 bits (the sizes after the addition); what every flush writes.
SizeFields aiff_size_fields(std::uint64_t frames, std::uint16_t channels, AiffSampleFormat format) noexcept;

}  // namespace tavrin::audio::encoders::aiff
