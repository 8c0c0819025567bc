#pragma once

#include <FLAC/stream_encoder.h>

#include <optional>

#include "audio/encoders/pcm_writer.h"
#include "audio/encoders/recording_file.h"
#include "audio/graph/enumerations.h"

namespace tavrin::audio::encoders::flac {

// FLAC through libFLAC's stream encoder, with the reference encoder's levels 0, 5 and 8 as the
// "fast", "default" and "best" presets. Complete only after finalize, which also rewrites the
// stream information (length, MD5). Never replaces an existing file.
class FlacRecorder final : public AudioEncoder {
 public:
  static std::expected<BoxedEncoder, error::AppError> create(const std::string& path, std::uint32_t sample_rate,
                                                             std::uint16_t channels, graph::FlacBitDepth depth,
                                                             graph::FlacCompression compression);
  ~FlacRecorder() override;
  FlacRecorder(const FlacRecorder&) = delete;
  FlacRecorder& operator=(const FlacRecorder&) = delete;

  // Whole frames only; a trailing partial frame is dropped.
  EncoderResult write_interleaved(std::span<const float> samples) override;
  // The file is only complete after finalize; nothing to do.
  EncoderResult flush() override;
  EncoderResult finalize() override;

 private:
  FlacRecorder(FLAC__StreamEncoder* encoder, RecordingFile file, std::string path, std::uint16_t channels,
               graph::FlacBitDepth depth);

  static FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                                 uint32_t samples, uint32_t current_frame, void* self);
  static FLAC__StreamEncoderSeekStatus on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* self);
  static FLAC__StreamEncoderTellStatus on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* self);
  // The file's own failure when there was one, else the encoder's state.
  error::AppError failure(std::string_view what);
  // After a failed write the encoder cannot rewrite the stream information: the length and MD5
  // of the frames the file holds are worked out by decoding them and written in its place.
  FileResult restore_stream_info();

  FLAC__StreamEncoder* encoder_;
  RecordingFile file_;
  std::string path_;
  std::uint16_t channels_;
  PcmLayout layout_;
  Dither dither_;
  std::vector<FLAC__int32> converted_;
  std::string_view phase_ = "flac write";  // names a failure of the file while the encoder writes
  std::optional<error::AppError> file_error_;
};

}  // namespace tavrin::audio::encoders::flac
