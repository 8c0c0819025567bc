#pragma once

#include "audio/encoders/audio_encoder.h"
#include "audio/encoders/recording_file.h"

#include <array>
#include <cstdint>
#include <span>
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
  friend void dithered_integers(std::span<const float>, std::span<std::int32_t>, PcmLayout, Dither&) noexcept;
  std::uint64_t state_ = SEED;
};

// Converts one sample to the integer of the layout (dither, clamp, round half away from zero);
// NaN gives 0.
std::int32_t dithered_integer(float sample, PcmLayout layout, Dither& dither) noexcept;

// dithered_integer over `samples` into `out` (as many as both hold), with the same results: the
// dither drawn for a stretch of samples first, then the arithmetic in a loop that vectorises.
void dithered_integers(std::span<const float> samples, std::span<std::int32_t> out, PcmLayout layout,
                       Dither& dither) noexcept;

// A size or count field of a header: where it sits, its bytes, and the name its failure carries
// ("patch riff size").
struct SizeField {
  std::uint64_t offset = 0;
  std::array<std::uint8_t, 4> bytes{};
  std::string_view patch_text;
};

// The size and count fields a header holds for a number of frames, in the order they are written.
struct SizeFields {
  std::array<SizeField, 3> fields{};
  std::size_t count = 0;

  void add(std::uint64_t offset, std::array<std::uint8_t, 4> bytes, std::string_view patch_text) noexcept {
    fields[count++] = {offset, bytes, patch_text};
  }
  std::span<const SizeField> list() const noexcept { return {fields.data(), count}; }
};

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
  // Writes out the buffer, then rewrites the header's fields `size_fields(frames)` gives for the
  // frames the file holds: all of them, or after a failed write (a full disk) those that reached
  // the file, since rewriting a header takes no new space. Returns the first failure.
  template <typename SizeFieldsOf>
  EncoderResult drain_and_patch(SizeFieldsOf&& size_fields) {
    EncoderResult drained = drain();
    if (!drained && file_.written() < header_bytes_) return drained;  // not even the header is there
    const std::uint64_t frames = drained ? frames_ : frames_in_file();
    EncoderResult patched = patch(size_fields(frames));
    EncoderResult ended = drained ? seek_end() : file_.return_to_written_end(texts_.seek_end);
    if (!drained) return drained;
    return patched ? ended : patched;
  }
  // Seeks to `offset` and writes `bytes` there; failures carry `patch_text`.
  EncoderResult patch(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::string_view patch_text);
  // Each field in turn; stops at the first failure.
  EncoderResult patch(const SizeFields& fields);
  void close() noexcept;

  std::uint16_t channels() const noexcept { return channels_; }

 private:
  PcmFileWriter(RecordingFile file, std::uint64_t header_bytes, std::uint16_t channels, PcmLayout layout,
                Texts texts);

  EncoderResult drain();
  EncoderResult seek_end();
  // Whole frames in the file itself: the file is only ever cut back to a frame boundary.
  std::uint64_t frames_in_file() const noexcept { return (file_.written() - header_bytes_) / frame_.size(); }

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
