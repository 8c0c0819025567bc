/*
 * Turns a recording format into a concrete encoder, or into an error before any recorder is
 * created. Both public functions start with the same format check, so a dry check and a real build
 * give the same error for a bad channel count or AAC. After that, check_encoder() asks whether the
 * path is usable, while build_encoder() dispatches on the format variant and leaves path errors to
 * the chosen recorder.
 */
#include "audio/encoders/build_encoder.h"

#include <fmt/format.h>

#include <variant>

#include "audio/encoders/aiff_recorder.h"
#include "audio/encoders/flac_recorder.h"
#include "audio/encoders/mp3_recorder.h"
#include "audio/encoders/opus_recorder.h"
#include "audio/encoders/recording_file.h"
#include "audio/encoders/wav_recorder.h"

namespace tavrin::audio::encoders {
namespace {

using graph::RecordingFormat;

// Shared by the format check and the variant dispatch, so both refusals read the same.
constexpr std::string_view AAC_REFUSED = "AAC recording is macOS-only";

// The switch has no default, which lets a compiler warn when a new depth is not handled. The
// return after it covers values outside the enumerators.
wav::WavSampleFormat wav_format(graph::WavBitDepth depth) {
  switch (depth) {
    case graph::WavBitDepth::F32:
      return wav::WavSampleFormat::F32;
    case graph::WavBitDepth::I24:
      return wav::WavSampleFormat::I24;
    case graph::WavBitDepth::I16:
      return wav::WavSampleFormat::I16;
  }
  return wav::WavSampleFormat::F32;
}

aiff::AiffSampleFormat aiff_format(graph::AiffBitDepth depth) {
  // Any depth other than I16 becomes I24, so a new enumerator would be recorded as I24 without a
  // warning.
  return depth == graph::AiffBitDepth::I16 ? aiff::AiffSampleFormat::I16 : aiff::AiffSampleFormat::I24;
}

// The channel count is tested before the format kind: AAC with 49 channels reports the limit of
// 48, while AAC with 2 channels reports the platform refusal. Zero needs its own test because the
// count is unsigned and would pass the upper limit.
std::expected<void, error::AppError> check_format(std::uint16_t channels, const RecordingFormat& format) {
  const std::uint16_t limit = graph::max_channels(format);
  if (channels == 0 || channels > limit)
    return std::unexpected(
        error::AppError::validation(fmt::format("{} channels requested; this format allows 1..{}", channels, limit)));
  if (std::holds_alternative<RecordingFormat::Aac>(format.variant))
    return std::unexpected(error::AppError::stream(std::string(AAC_REFUSED)));
  return {};
}

}  // namespace

// The path is probed only when the format has passed, so a format error takes precedence over a
// path error.
std::expected<void, error::AppError> check_encoder(const std::string& path, std::uint16_t channels,
                                                   const RecordingFormat& format) {
  if (auto checked = check_format(channels, format); !checked) return checked;
  if (auto refused = RecordingFile::refusal(path))
    return std::unexpected(error::AppError::stream(fmt::format("create {}: {}", path, *refused)));
  return {};
}

std::expected<BoxedEncoder, error::AppError> build_encoder(const std::string& path, std::uint32_t sample_rate,
                                                           std::uint16_t channels, const RecordingFormat& format) {
  // Must come before the dispatch, since creating a recorder may already create or replace the
  // file.
  if (auto checked = check_format(channels, format); !checked) return std::unexpected(std::move(checked.error()));

  // One overload per format, so adding an alternative to the variant fails to compile until it is
  // handled here. The path is held by reference, which is enough because the visitor lives only
  // for the visit below.
  struct Build {
    const std::string& path;
    std::uint32_t sample_rate;
    std::uint16_t channels;

    std::expected<BoxedEncoder, error::AppError> operator()(const RecordingFormat::Wav& wav) const {
      return wav::WavRecorder::create(path, sample_rate, channels, wav_format(wav.bit_depth));
    }
    std::expected<BoxedEncoder, error::AppError> operator()(const RecordingFormat::Aiff& aiff) const {
      return aiff::AiffRecorder::create(path, sample_rate, channels, aiff_format(aiff.bit_depth));
    }
    // check_format() has already refused this alternative, but std::visit needs a callable
    // overload for each one.
    std::expected<BoxedEncoder, error::AppError> operator()(const RecordingFormat::Aac&) const {
      return std::unexpected(error::AppError::stream(std::string(AAC_REFUSED)));
    }
    std::expected<BoxedEncoder, error::AppError> operator()(const RecordingFormat::Flac& flac) const {
      return flac::FlacRecorder::create(path, sample_rate, channels, flac.bit_depth, flac.compression);
    }
    std::expected<BoxedEncoder, error::AppError> operator()(const RecordingFormat::Mp3& mp3) const {
      return mp3::Mp3Recorder::create(path, sample_rate, channels, mp3.bitrate_kbps);
    }
    // Unlike the other recorders created here, this one is not given the sample rate.
    std::expected<BoxedEncoder, error::AppError> operator()(const RecordingFormat::Opus& opus) const {
      return opus::OpusRecorder::create(path, channels, opus.application, opus.bitrate);
    }
  };
  // Build is filled by position, so the order here must match its fields.
  return std::visit(Build{path, sample_rate, channels}, format.variant);
}

}  // namespace tavrin::audio::encoders
