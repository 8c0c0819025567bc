#pragma once

#include "audio/encoders/audio_encoder.h"
#include "audio/encoders/recording_file.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::audio::encoders {

// How uncompressed samples are laid out in a file.
enum class PcmLayout : std::uint8_t { F32Le, I24Le, I16Le, I24Be, I16Be };

std::size_t bytes_per_sample(PcmLayout layout) noexcept;

// Triangular dither of ±1 LSB from a xorshift64 generator that starts from the same seed in
// every recorder, so equal input gives equal files.
class Dither {
 public:
  static constexpr std::uint64_t SEED = 0x9E3779B97F4A7C15ull;
  // Advances the state twice and returns r1 + r2, each in [-0.5, 0.5).
  float next() noexcept;

 private:
  std::uint64_t state_ = SEED;
};

// Converts one sample to the integer of the layout (dither, clamp, round half away from zero);
// NaN gives 0.
std::int32_t dithered_integer(float sample, PcmLayout layout, Dither& dither) noexcept;

// The shared body of the WAV and AIFF recorders: a file behind an 8192-byte write buffer, the
// frame conversion and the header patching primitives. The names in `texts` make the error
// messages ("flush wav: …").
class PcmFileWriter {
 public:
  struct Texts {
    std::string_view write;  // "write wav"
    std::string_view flush;  // "flush wav"
    std::string_view seek;   // "seek wav"
    std::string_view seek_end;
  };

  static std::expected<PcmFileWriter, error::AppError> create(const std::string& path, std::uint16_t channels,
                                                              PcmLayout layout, std::span<const std::uint8_t> header,
                                                              Texts texts);
  PcmFileWriter(PcmFileWriter&& other) noexcept = default;
  PcmFileWriter& operator=(PcmFileWriter&&) = delete;

  // A call that fails counts nothing and leaves nothing of itself in the file or the buffer.
  EncoderResult write_interleaved(std::span<const float> samples);
  // Writes out the buffer.
  EncoderResult drain();
  // Seeks to `offset` and writes `bytes` there; failures carry `patch_text`.
  EncoderResult patch(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::string_view patch_text);
  EncoderResult seek_end();
  void close() noexcept;

  std::uint64_t frames() const noexcept { return frames_; }
  std::uint64_t data_bytes() const noexcept { return frames_ * channels_ * bytes_per_sample(layout_); }
  std::uint16_t channels() const noexcept { return channels_; }

 private:
  PcmFileWriter(RecordingFile file, std::uint64_t header_bytes, std::uint16_t channels, PcmLayout layout,
                Texts texts);

  RecordingFile file_;
  std::uint64_t header_bytes_;
  std::uint16_t channels_;
  PcmLayout layout_;
  Texts texts_;
  std::vector<std::uint8_t> frame_;  // one converted frame
  std::uint64_t frames_ = 0;
  Dither dither_;
};

inline std::uint32_t clamp_u32(std::uint64_t v) noexcept {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}
std::array<std::uint8_t, 4> le32(std::uint32_t v) noexcept;
std::array<std::uint8_t, 4> be32(std::uint32_t v) noexcept;

}  // namespace tavrin::audio::encoders
