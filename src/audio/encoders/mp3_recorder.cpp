/*
 * Turns interleaved float samples into a constant-bitrate MP3 file through LAME. Setup configures
 * the encoder before it opens the file, so a setting LAME rejects leaves the path untouched. Each
 * write encodes into one reused buffer and appends whatever LAME hands back, which may be nothing.
 * Finalizing empties LAME, puts the information frame over the start of the file and releases both
 * encoder and file, so no write may follow it.
 */
#include "audio/encoders/mp3_recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <optional>

namespace tavrin::audio::encoders::mp3 {

namespace {

// LAME's worst case for the bytes one call can produce, plus its flush.
constexpr std::size_t FLUSH_ROOM = 7200;

}  // namespace

// The table ascends, so the first rate not below the request is the nearest one up: 100 gives 112,
// 128 stays 128 and 0 gives 8.
std::uint32_t cbr_bitrate(std::uint32_t requested_kbps) noexcept {
  constexpr std::uint32_t rates[] = {8, 16, 24, 32, 40, 48, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  for (std::uint32_t rate : rates)
    if (requested_kbps <= rate) return rate;
  return 320;
}

std::string setup_error_name(int code) {
  switch (code) {
    case -1: return "Generic";
    case -10: return "NoMem";
    case -11: return "BadBRate";
    case -12: return "BadSampleFreq";
    case -13: return "InternalError";
    default: return fmt::format("Other({})", code);
  }
}

// Kept apart from the setup names because the same number differs by call: -1 is Generic there and
// BufferTooSmall here.
std::string encode_error_name(int code) {
  switch (code) {
    case -1: return "BufferTooSmall";
    case -2: return "NoMem";
    case -3: return "InvalidState";
    case -4: return "PsychoAcoustic";
    default: return fmt::format("Other({})", code);
  }
}

// Takes over the LAME handle, which finalize or else the destructor closes.
Mp3Recorder::Mp3Recorder(lame_global_flags* lame, RecordingFile file, std::uint16_t channels)
    : lame_(lame), file_(std::move(file)), channels_(channels) {
  // Already above FLUSH_ROOM, and enough for writes of up to 793 frames (793 + 199 + 7200 = 8192)
  // before the buffer has to grow.
  out_.resize(8192);
}

Mp3Recorder::~Mp3Recorder() {
  // Null once finalize has closed the handle, which must not be closed twice.
  if (lame_ != nullptr) lame_close(lame_);
}

std::expected<BoxedEncoder, error::AppError> Mp3Recorder::create(const std::string& path, std::uint32_t sample_rate,
                                                                 std::uint16_t channels, std::uint32_t bitrate_kbps) {
  lame_global_flags* lame = lame_init();
  if (lame == nullptr) return std::unexpected(error::AppError::stream("mp3 builder init failed"));
  // Until the recorder is built nothing else owns the handle, so each error return after lame_init
  // has to close it.
  auto fail = [&](std::string text) {
    lame_close(lame);
    return std::unexpected(error::AppError::stream(std::move(text)));
  };
  auto check = [&](int code, std::string_view step) -> std::optional<std::string> {
    if (code >= 0) return std::nullopt;
    return fmt::format("{}: {}", step, setup_error_name(code));
  };
  const int rate = static_cast<int>(std::min<std::uint32_t>(sample_rate, INT_MAX));
  const int kbps = static_cast<int>(cbr_bitrate(bitrate_kbps));
  std::optional<std::string> failed;
  // Each step runs only if those before it succeeded, so the error names the first one that
  // failed. lame_init_params comes last because it acts on the settings made above it.
  if (!failed) failed = check(lame_set_num_channels(lame, channels), "mp3 channels");
  if (!failed) failed = check(lame_set_in_samplerate(lame, rate), "mp3 sample rate");
  if (!failed) failed = check(lame_set_brate(lame, kbps), "mp3 bitrate");
  if (!failed) failed = check(lame_set_quality(lame, 0), "mp3 quality");
  // Makes LAME reserve the first frame of the stream, which finalize later overwrites.
  if (!failed) failed = check(lame_set_bWriteVbrTag(lame, 1), "mp3 vbr tag");
  if (!failed) failed = check(lame_init_params(lame), "mp3 build");
  if (failed) return fail(std::move(*failed));
  auto file = RecordingFile::open(path, RecordingFile::Create::Replace);
  if (!file) return fail(fmt::format("create {}: {}", path, file.error()));
  return BoxedEncoder(new Mp3Recorder(lame, std::move(*file), channels));
}

EncoderResult Mp3Recorder::write_interleaved(std::span<const float> samples) {
  // The division drops a trailing partial frame: 5 stereo samples give 2 frames.
  const std::size_t frames = samples.size() / channels_;
  if (frames == 0) return {};
  // One and a quarter bytes per frame, the quarter rounded up, plus the fixed room: 1000 frames
  // need 1000 + 250 + 7200 = 8450 bytes.
  const std::size_t room = frames + (frames + 3) / 4 + FLUSH_ROOM;
  if (out_.size() < room) out_.resize(room);
  const int size = static_cast<int>(std::min<std::size_t>(out_.size(), INT_MAX));
  const int count = static_cast<int>(frames);
  const int encoded =
      channels_ == 1 ? lame_encode_buffer_ieee_float(lame_, samples.data(), nullptr, count, out_.data(), size)
                     : lame_encode_buffer_interleaved_ieee_float(lame_, samples.data(), count, out_.data(), size);
  if (encoded < 0)
    return std::unexpected(error::AppError::stream(fmt::format("mp3 encode: {}", encode_error_name(encoded))));
  // Not an error: LAME holds samples back until it has enough for an MP3 frame.
  if (encoded == 0) return {};
  return file_.append({out_.data(), static_cast<std::size_t>(encoded)}, "mp3 write");
}

EncoderResult Mp3Recorder::flush() { return file_.drain("flush mp3"); }

EncoderResult Mp3Recorder::finalize() {
  auto finish = [this]() -> EncoderResult {
    if (out_.size() < FLUSH_ROOM) out_.resize(FLUSH_ROOM);
    const int size = static_cast<int>(std::min<std::size_t>(out_.size(), INT_MAX));
    // The full flush, not the no-gap one: that one drops the samples still in LAME's input
    // buffer, about 31 ms of the end of every recording.
    const int flushed = lame_encode_flush(lame_, out_.data(), size);
    if (flushed < 0)
      return std::unexpected(error::AppError::stream(fmt::format("mp3 final flush: {}", encode_error_name(flushed))));
    if (flushed > 0) {
      if (auto r = file_.append({out_.data(), static_cast<std::size_t>(flushed)}, "mp3 trailing write"); !r) return r;
    }
    // With a size of 0 the call only reports how many bytes the tag needs. A tag larger than the
    // buffer is skipped, and the audio is still finished normally.
    const std::size_t tag_size = lame_get_lametag_frame(lame_, nullptr, 0);
    if (tag_size > 0 && tag_size <= out_.size()) {
      const std::size_t tag = lame_get_lametag_frame(lame_, out_.data(), out_.size());
      if (tag != 0) {
        // The frames appended so far go out before the file is written at offset 0; the end
        // position is then noted so that it can be restored afterwards.
        if (auto r = file_.drain("mp3 flush before tag"); !r) return r;
        const std::uint64_t end = file_.position();
        // Over the frame LAME reserved at the start of the stream, which has the same size.
        if (auto r = file_.write_at(0, {out_.data(), tag}, "mp3 seek tag", "mp3 write tag"); !r) return r;
        if (auto r = file_.seek(end, "mp3 seek end", "mp3 seek end"); !r) return r;
      }
    }
    return file_.drain("mp3 finalize flush");
  };
  // The result is held back until the encoder and file are released, so a failed finish closes
  // them too.
  EncoderResult result = finish();
  lame_close(lame_);
  lame_ = nullptr;
  file_.close();
  out_ = {};
  return result;
}

}  // namespace tavrin::audio::encoders::mp3
