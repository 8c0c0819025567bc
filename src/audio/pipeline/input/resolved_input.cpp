#include "audio/pipeline/input/resolved_input.h"

#include "audio/pipeline/file_reader/media_file.h"

#include <fmt/format.h>

namespace tavrin::audio::pipeline::input {

using error::AppError;
using file_reader::MediaFile;
using file_reader::OpenStage;

std::expected<ResolvedInput, AppError> resolve_audio_file(std::string_view path) {
  std::string owned(path);
  auto media = MediaFile::open(owned);
  if (!media) {
    const auto& e = media.error();
    switch (e.stage) {
      case OpenStage::Open: return std::unexpected(AppError::stream(fmt::format("open {}: {}", owned, e.cause)));
      case OpenStage::Probe:
        return std::unexpected(AppError::stream(fmt::format("unsupported format {}: {}", owned, e.cause)));
      case OpenStage::NoAudioTrack: return std::unexpected(AppError::stream(fmt::format("no audio track in {}", owned)));
      case OpenStage::NoCodecParams: return std::unexpected(AppError::stream("no audio codec params"));
      case OpenStage::NoSampleRate: return std::unexpected(AppError::stream("unknown sample rate"));
    }
  }
  const auto track = media->track();
  return ResolvedInput{ResolvedInput::AudioFile{track.channels, std::move(owned)}, track.sample_rate};
}

}  // namespace tavrin::audio::pipeline::input
