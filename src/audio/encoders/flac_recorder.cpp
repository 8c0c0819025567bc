/*
 * Turns interleaved float blocks into a FLAC file through libFLAC's stream encoder. Samples are
 * dithered to integers and handed to the encoder, which calls back into the recorder to write,
 * seek and tell on the one open file; an error met in a callback is parked in the recorder until
 * the outer call returns it. Finalize must come last: it ends the stream, drains the file and
 * closes it. If encoding or finishing failed, it first decodes the file again to rebuild the
 * length and MD5 in the header.
 */
#include "audio/encoders/flac_recorder.h"

#include "audio/encoders/codec_libraries.h"

#include <FLAC/stream_decoder.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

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
  // Reached only by a value outside the enumerators; it encodes as Default does.
  return {5, 4096, 8, 5};
}

}  // namespace

// Takes over the encoder: from here on the destructor deletes it.
FlacRecorder::FlacRecorder(FLAC__StreamEncoder* encoder, RecordingFile file, std::string path, std::uint16_t channels,
                           graph::FlacBitDepth depth)
    : encoder_(encoder),
      file_(std::move(file)),
      path_(std::move(path)),
      channels_(channels),
      layout_(depth == graph::FlacBitDepth::I16 ? PcmLayout::I16Le : PcmLayout::I24Le) {
  // Room for 1024 stereo frames; write_interleaved grows it for larger calls.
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
  // The level sets a whole group of parameters, the LPC and partition orders among them, so it has
  // to come before the setters below or it would overwrite them.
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
    // No recorder owns the encoder yet, so this path deletes it by hand.
    FLAC__stream_encoder_delete(encoder);
    return refused(file.error());
  }
  // The recorder lives on the heap before init because its address becomes the callbacks' context,
  // and init already writes the stream marker and metadata through on_write.
  std::unique_ptr<FlacRecorder> recorder(new FlacRecorder(encoder, std::move(*file), path, channels, depth));
  const FLAC__StreamEncoderInitStatus status =
      FLAC__stream_encoder_init_stream(encoder, &on_write, &on_seek, &on_tell, nullptr, recorder.get());
  if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    // Closes the file and deletes the encoder before the unlink; the status is a plain value and
    // outlives both.
    recorder.reset();
    // The file was created or emptied here a moment ago and holds nothing.
    ::unlink(path.c_str());
    return refused(flac_init_status_text(status));
  }
  return BoxedEncoder(recorder.release());
}

FLAC__StreamEncoderWriteStatus FlacRecorder::on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                                      size_t bytes, uint32_t, uint32_t, void* context) {
  auto* self = static_cast<FlacRecorder*>(context);
  // This is where the destructor's closed file stops the encoder from writing its last block.
  if (!self->file_.is_open()) return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  // The encoder hands over whole frames (or metadata blocks): each is one unit of the file.
  if (auto r = self->file_.append({buffer, bytes}, self->phase_); !r) {
    // libFLAC carries only a status code back, so the detailed error waits here for failure().
    self->file_error_ = std::move(r.error());
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// libFLAC seeks back when it finishes, to fill in the STREAMINFO it wrote at the start.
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

// Prefers the file error behind a failed callback to the encoder's own state text, and clears it
// so that it is reported once.
error::AppError FlacRecorder::failure(std::string_view what) {
  if (file_error_) return *std::exchange(file_error_, std::nullopt);
  return error::AppError::stream(
      fmt::format("{}: {}", what, FLAC__stream_encoder_get_resolved_state_string(encoder_)));
}

EncoderResult FlacRecorder::write_interleaved(std::span<const float> samples) {
  // The division drops a trailing partial frame: 2047 stereo samples give 1023 frames, and 2046
  // samples are converted.
  const std::size_t frames = samples.size() / channels_;
  const std::size_t count = frames * channels_;
  if (converted_.size() < count) converted_.resize(count);
  dithered_integers(samples.first(count), converted_, layout_, dither_);
  // Set before the encoder runs, so that a file error raised inside a callback names the operation
  // under way.
  phase_ = "flac write";
  if (!FLAC__stream_encoder_process_interleaved(encoder_, converted_.data(), static_cast<uint32_t>(frames)))
    return std::unexpected(failure("flac write"));
  return {};
}

// Pushes nothing out: samples short of a full block stay in the encoder until later writes
// complete it or finalize ends the stream.
EncoderResult FlacRecorder::flush() { return {}; }

EncoderResult FlacRecorder::finalize() {
  phase_ = "flac finalize";
  EncoderResult result;
  // Read before finish, which resets the encoder's state.
  const bool broken = FLAC__stream_encoder_get_state(encoder_) != FLAC__STREAM_ENCODER_OK;
  if (!FLAC__stream_encoder_finish(encoder_)) result = std::unexpected(failure("flac finalize"));
  // Whole frames still buffered after a failure go out all the same.
  if (auto drained = file_.drain("flac finalize"); !drained && result) result = std::move(drained);
  // A stream that broke earlier needs its header mended even if finish reports success. The first
  // error stays the one returned.
  if (broken || !result) {
    if (auto restored = restore_stream_info(); !restored && result) result = std::move(restored);
  }
  file_.close();
  converted_ = {};
  return result;
}

namespace {

// Offsets in the file: "fLaC", the STREAMINFO block's 4-byte header, then its fields; the sample
// rate, channels, depth and 36-bit length share 8 bytes, the MD5 follows.
constexpr std::uint64_t STREAMINFO_FORMAT_AT = 4 + 4 + 10;
// The packed format fields take bytes 18 to 25 and the MD5 bytes 26 to 41, so a complete block
// ends at 42.
constexpr std::size_t STREAMINFO_END = 4 + 4 + 34;

struct Tally {
  EVP_MD_CTX* md5 = nullptr;
  std::uint64_t frames = 0;
  std::vector<std::uint8_t> bytes;
  bool damaged = false;
};

// The MD5 the format defines: every sample little-endian in whole bytes, channels interleaved.
FLAC__StreamDecoderWriteStatus tally_frame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                           const FLAC__int32* const buffer[], void* context) {
  auto* tally = static_cast<Tally*>(context);
  if (tally->damaged) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  // Rounds up to whole bytes: 16 bits take 2, 24 bits take 3.
  const unsigned width = (frame->header.bits_per_sample + 7) / 8;
  const unsigned channels = frame->header.channels;
  tally->bytes.resize(std::size_t{frame->header.blocksize} * channels * width);
  std::uint8_t* out = tally->bytes.data();
  for (unsigned i = 0; i < frame->header.blocksize; ++i) {
    for (unsigned c = 0; c < channels; ++c) {
      // Unsigned, so the shifts pick out the two's complement bytes: -2 at 16 bits becomes FE FF.
      const auto v = static_cast<std::uint32_t>(buffer[c][i]);
      for (unsigned b = 0; b < width; ++b) *out++ = static_cast<std::uint8_t>(v >> (8 * b));
    }
  }
  if (EVP_DigestUpdate(tally->md5, tally->bytes.data(), tally->bytes.size()) != 1)
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  // Counted only once hashed, so length and MD5 cover the same frames.
  tally->frames += frame->header.blocksize;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// A damaged frame ends the count: what follows it is not played either.
void tally_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* context) {
  // Only sets the flag; tally_frame aborts the decoding when the next frame arrives.
  static_cast<Tally*>(context)->damaged = true;
}

}  // namespace

// Decodes the file from its path, so finalize drains the buffered frames first and keeps the file
// open for the write at the end.
FileResult FlacRecorder::restore_stream_info() {
  auto refused = [&](std::string_view why) {
    return std::unexpected(error::AppError::stream(fmt::format("flac finalize {}: {}", path_, why)));
  };
  if (!file_.is_open() || file_.written() < STREAMINFO_END) return {};  // no stream information to mend
  std::array<std::uint8_t, 8 + 16> fields{};
  {
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const std::unique_ptr<FLAC__StreamDecoder, void (*)(FLAC__StreamDecoder*)> decoder(FLAC__stream_decoder_new(),
                                                                                       FLAC__stream_decoder_delete);
    if (!md5 || !decoder || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1) return refused("out of memory");
    Tally tally;
    tally.md5 = md5.get();
    if (FLAC__stream_decoder_init_file(decoder.get(), path_.c_str(), &tally_frame, nullptr, &tally_error, &tally) !=
        FLAC__STREAM_DECODER_INIT_STATUS_OK)
      return refused("cannot read the frames back");
    (void)FLAC__stream_decoder_process_until_end_of_stream(decoder.get());
    // Taken before the decoder is finished, which resets it.
    const unsigned rate = FLAC__stream_decoder_get_sample_rate(decoder.get());
    const unsigned channels = FLAC__stream_decoder_get_channels(decoder.get());
    const unsigned bits = FLAC__stream_decoder_get_bits_per_sample(decoder.get());
    (void)FLAC__stream_decoder_finish(decoder.get());
    // A zero channel count or depth would wrap in the subtractions below and spill over the
    // neighbouring fields.
    if (rate == 0 || channels == 0 || bits == 0) return refused("no stream information");
    // From the top: 20 bits of rate, 3 of channels less one, 5 of depth less one, 36 of length.
    // 48000 Hz, stereo, 16 bits and 30000 frames give 0x0BB802F000007530.
    const std::uint64_t packed = (std::uint64_t{rate} << 44) | (std::uint64_t{channels - 1} << 41) |
                                 (std::uint64_t{bits - 1} << 36) | (tally.frames & 0xF'FFFF'FFFFull);
    // Highest byte first, as FLAC stores its header numbers: b = 0 shifts by 56.
    for (int b = 0; b < 8; ++b) fields[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(packed >> (56 - 8 * b));
    unsigned digest_size = 0;
    if (EVP_DigestFinal_ex(md5.get(), fields.data() + 8, &digest_size) != 1 || digest_size != 16)
      return refused("MD5 failed");
  }
  // Overwrites 24 bytes the file already holds, so it need not grow, which matters when the disk
  // is full.
  return file_.write_at(STREAMINFO_FORMAT_AT, fields, "flac finalize seek", "flac finalize");
}

}  // namespace tavrin::audio::encoders::flac
