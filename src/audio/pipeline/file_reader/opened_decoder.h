#pragma once

#include "audio/pipeline/file_reader/media_file.h"
#include "error/app_error.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace tavrin::audio::pipeline::file_reader {

// What one decoding step produced.
struct DecodeStep {
  enum class Kind : std::uint8_t {
    Block,    // `channels` x `frames` interleaved samples are in the scratch buffer
    Skipped,  // a packet could not be decoded and was dropped; `skipped` says why
    End,      // the stream is exhausted (everything the decoder held has been handed out)
  };
  Kind kind = Kind::End;
  std::size_t channels = 0;
  std::size_t frames = 0;
  std::string skipped;
};

// An audio file opened for playing: the demuxer, the decoder of its default audio track and
// what the track says about itself. Owned by the reader thread for its whole life.
// The furthest a seek goes: about 34 years, far past any file, and small enough that the
// time in any track's time base and the frame at any 32-bit rate fit 63 bits.
inline constexpr std::int64_t MAX_SEEK_SECONDS = std::int64_t{1} << 30;

class OpenedDecoder {
 public:
  OpenedDecoder(OpenedDecoder&&) noexcept;
  OpenedDecoder& operator=(OpenedDecoder&&) noexcept;
  ~OpenedDecoder();

  std::uint32_t channels() const noexcept { return media_.track().channels; }
  std::uint64_t total_frames() const noexcept { return media_.track().total_frames; }
  int track_id() const noexcept { return media_.track().stream_index; }
  std::uint32_t sample_rate() const noexcept { return media_.track().sample_rate; }

  // Reads and decodes until a buffer of frames is ready, a packet is skipped or the stream
  // ends; the buffer goes into `scratch` as interleaved f32 with the buffer's own channel
  // count. Fails with "read packet: {}" or "decode: {}".
  std::expected<DecodeStep, error::AppError> next(std::vector<float>& scratch);

  // Moves the demuxer to the last point at or before the given time of the track; the frames
  // decoded after it are trimmed so that output starts exactly there. Returns 0 or the
  // AVERROR code; on failure the demuxer stays where it was. Times are clamped to
  // [0, MAX_SEEK_SECONDS].
  int seek_to(std::int64_t seconds, std::uint32_t nanos);
  // Drops everything the decoder holds and restarts it (after a seek, or when it asks).
  void reset() noexcept;

 private:
  friend std::expected<OpenedDecoder, error::AppError> open_decoder(std::string_view path);
  struct Codec;
  OpenedDecoder(MediaFile media, std::unique_ptr<Codec> codec) noexcept;

  MediaFile media_;
  std::unique_ptr<Codec> codec_;
};

// Opens the file, probes it and creates the decoder of its default audio track. Failures are
// stream errors: "open {}: {}", "unsupported format {}: {}", "no audio track",
// "no audio codec params", "unknown sample rate", "unsupported codec: {}".
std::expected<OpenedDecoder, error::AppError> open_decoder(std::string_view path);

}  // namespace tavrin::audio::pipeline::file_reader
