/*
 * Turns an input of the graph into what is needed to start it. resolve_input picks the branch by
 * the spec's type: captures are described at a fixed rate without touching a device, while a file
 * goes to resolve_audio_file, which opens it, checks its rate and width, and leaves the open file
 * for the reader. Failures come back as values, with the path in most file messages.
 */
#include "audio/pipeline/input/resolved_input.h"

#include "audio/pipeline/file_reader/media_file.h"
#include "audio/resample/multi_resampler.h"

#include <fmt/format.h>

#include <type_traits>

namespace tavrin::audio::pipeline::input {

using error::AppError;
using file_reader::MediaFile;
using file_reader::OpenStage;

namespace {

// Built in place: GCC 12 under the sanitizers misreads a moved temporary of this variant as
// uninitialised.
template <typename Kind>
std::expected<ResolvedInput, AppError> resolved(Kind kind, std::uint32_t rate) {
  // Starts as a default ResolvedInput holding an empty Microphone; emplace then swaps in the
  // wanted kind, which works by type because each alternative occurs once.
  std::expected<ResolvedInput, AppError> out(std::in_place);
  out->kind.emplace<Kind>(std::move(kind));
  out->sample_rate = rate;
  return out;
}

}  // namespace

std::expected<ResolvedInput, AppError> resolve_input(const graph::InputSpec& spec) {
  using S = graph::InputSpec;
  return std::visit(
      [](const auto& in) -> std::expected<ResolvedInput, AppError> {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, S::Microphone>) {
          return resolved(ResolvedInput::Microphone{in.device_id}, CAPTURE_SAMPLE_RATE);
        } else if constexpr (std::is_same_v<T, S::SystemAudio>) {
          return resolved(ResolvedInput::SystemAudio{in.exclude_current_app}, CAPTURE_SAMPLE_RATE);
        } else if constexpr (std::is_same_v<T, S::AppAudio>) {
          return resolved(ResolvedInput::AppAudio{in.bundle_id}, CAPTURE_SAMPLE_RATE);
        } else if constexpr (std::is_same_v<T, S::AudioFile>) {
          return resolve_audio_file(in.path);
        } else {
          // Takes every remaining alternative, so a new kind of InputSpec lands here without a
          // compile error until it gets a branch.
          return std::unexpected(AppError::stream("network inputs have no capture device"));
        }
      },
      spec.variant);
}

std::expected<ResolvedInput, AppError> resolve_audio_file(std::string_view path) {
  // An owned copy serves the open, the messages and finally the result, so it may be moved only at
  // the very end.
  std::string owned(path);
  auto media = MediaFile::open(owned);
  if (!media) {
    const auto& e = media.error();
    // Each stage must return, because the code below uses media as an open file. A new OpenStage
    // needs its own case.
    switch (e.stage) {
      case OpenStage::Open: return std::unexpected(AppError::stream(fmt::format("open {}: {}", owned, e.cause)));
      case OpenStage::Probe:
        return std::unexpected(AppError::stream(fmt::format("unsupported format {}: {}", owned, e.cause)));
      case OpenStage::NoAudioTrack: return std::unexpected(AppError::stream(fmt::format("no audio track in {}", owned)));
      case OpenStage::NoCodecParams: return std::unexpected(AppError::stream("no audio codec params"));
      case OpenStage::NoSampleRate: return std::unexpected(AppError::stream("unknown sample rate"));
    }
  }
  // Taken by value, since media is moved away before the result is built from the rate and
  // channels. The rate is checked first, so a file failing both checks reports its rate.
  const auto track = media->track();
  // The file's rate may become its recording's and sets every buffer of its sources.
  if (auto usable = resample::check_rate(track.sample_rate); !usable) return std::unexpected(usable.error());
  // 64 channels pass and 65 are refused.
  if (track.channels > MAX_INPUT_CHANNELS) {
    return std::unexpected(AppError::validation(fmt::format("audio file {} has {} channels; at most {} are supported",
                                                            owned, track.channels, MAX_INPUT_CHANNELS)));
  }
  // Its reader opens it next, on its own thread; this open need not be done twice.
  MediaFile::keep(std::move(*media));
  return resolved(ResolvedInput::AudioFile{track.channels, std::move(owned)}, track.sample_rate);
}

}  // namespace tavrin::audio::pipeline::input
