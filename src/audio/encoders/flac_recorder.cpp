#include "audio/encoders/flac_recorder.h"

#include <fmt/format.h>

#include <unistd.h>

namespace tavrin::audio::encoders::flac {

namespace {

struct Preset {
  unsigned level;
  unsigned blocksize;
  unsigned max_lpc_order;
  unsigned max_partition_order;
};

Preset preset_of(graph::FlacCompression compression) {
  switch (compression) {
    case graph::FlacCompression::Fast: return {0, 1152, 0, 3};
    case graph::FlacCompression::Default: return {5, 4096, 8, 5};
    case graph::FlacCompression::Best: return {8, 4096, 12, 6};
  }
  return {5, 4096, 8, 5};
}

}  // namespace

FlacRecorder::FlacRecorder(FLAC__StreamEncoder* encoder, RecordingFile file, std::uint16_t channels,
                           graph::FlacBitDepth depth)
    : encoder_(encoder),
      file_(std::move(file)),
      channels_(channels),
      layout_(depth == graph::FlacBitDepth::I16 ? PcmLayout::I16Le : PcmLayout::I24Le) {
  converted_.resize(2048);
}

FlacRecorder::~FlacRecorder() {
  // Deleting an unfinished encoder finishes it; with the file closed first, that writes nothing
  // and a recording dropped without finalize stays unfinished.
  file_.close();
  FLAC__stream_encoder_delete(encoder_);
}

std::expected<BoxedEncoder, error::AppError> FlacRecorder::create(const std::string& path, std::uint32_t sample_rate,
                                                                  std::uint16_t channels, graph::FlacBitDepth depth,
                                                                  graph::FlacCompression compression) {
  auto refused = [&](std::string_view why) {
    return std::unexpected(error::AppError::stream(fmt::format("flac create {}: {}", path, why)));
  };
  FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
  if (encoder == nullptr) return refused("out of memory");
  const Preset preset = preset_of(compression);
  FLAC__stream_encoder_set_compression_level(encoder, preset.level);
  FLAC__stream_encoder_set_blocksize(encoder, preset.blocksize);
  FLAC__stream_encoder_set_max_lpc_order(encoder, preset.max_lpc_order);
  FLAC__stream_encoder_set_max_residual_partition_order(encoder, preset.max_partition_order);
  FLAC__stream_encoder_set_channels(encoder, channels);
  FLAC__stream_encoder_set_bits_per_sample(encoder, depth == graph::FlacBitDepth::I16 ? 16 : 24);
  FLAC__stream_encoder_set_sample_rate(encoder, sample_rate);

  // Validation has already refused an existing file unless the node allows overwriting it.
  auto file = RecordingFile::open(path, RecordingFile::Create::Replace);
  if (!file) {
    FLAC__stream_encoder_delete(encoder);
    return refused(file.error());
  }
  std::unique_ptr<FlacRecorder> recorder(new FlacRecorder(encoder, std::move(*file), channels, depth));
  const FLAC__StreamEncoderInitStatus status =
      FLAC__stream_encoder_init_stream(encoder, &on_write, &on_seek, &on_tell, nullptr, recorder.get());
  if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    recorder.reset();
    // The file was created or emptied here a moment ago and holds nothing.
    ::unlink(path.c_str());
    return refused(FLAC__StreamEncoderInitStatusString[status]);
  }
  return BoxedEncoder(recorder.release());
}

FLAC__StreamEncoderWriteStatus FlacRecorder::on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                                      size_t bytes, uint32_t, uint32_t, void* context) {
  auto* self = static_cast<FlacRecorder*>(context);
  if (!self->file_.is_open()) return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  // The encoder hands over whole frames (or metadata blocks): each is one unit of the file.
  if (auto r = self->file_.append({buffer, bytes}, self->phase_); !r) {
    self->file_error_ = std::move(r.error());
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus FlacRecorder::on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* context) {
  auto* self = static_cast<FlacRecorder*>(context);
  if (!self->file_.is_open()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  if (auto r = self->file_.seek(offset, self->phase_, self->phase_); !r) {
    self->file_error_ = std::move(r.error());
    return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  }
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus FlacRecorder::on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* context) {
  auto* self = static_cast<FlacRecorder*>(context);
  if (!self->file_.is_open()) return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
  *offset = self->file_.position();
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

error::AppError FlacRecorder::failure(std::string_view what) {
  if (file_error_) return *std::exchange(file_error_, std::nullopt);
  return error::AppError::stream(
      fmt::format("{}: {}", what, FLAC__stream_encoder_get_resolved_state_string(encoder_)));
}

EncoderResult FlacRecorder::write_interleaved(std::span<const float> samples) {
  const std::size_t frames = samples.size() / channels_;
  const std::size_t count = frames * channels_;
  if (converted_.size() < count) converted_.resize(count);
  dithered_integers(samples.first(count), converted_, layout_, dither_);
  phase_ = "flac write";
  if (!FLAC__stream_encoder_process_interleaved(encoder_, converted_.data(), static_cast<uint32_t>(frames)))
    return std::unexpected(failure("flac write"));
  return {};
}

EncoderResult FlacRecorder::flush() { return {}; }

EncoderResult FlacRecorder::finalize() {
  phase_ = "flac finalize";
  EncoderResult result;
  if (!FLAC__stream_encoder_finish(encoder_)) result = std::unexpected(failure("flac finalize"));
  // Whole frames still buffered after a failure go out all the same.
  if (auto drained = file_.drain("flac finalize"); !drained && result) result = std::move(drained);
  file_.close();
  converted_ = {};
  return result;
}

}  // namespace tavrin::audio::encoders::flac
