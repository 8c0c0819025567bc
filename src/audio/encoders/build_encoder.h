#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "audio/encoders/audio_encoder.h"
#include "audio/graph/recording_format.h"
#include "error/app_error.h"

namespace tavrin::audio::encoders {

// What build_encoder would refuse, told without creating or emptying the file: the channel
// count, a format this platform does not record, and a path no recording file can be made at.
std::expected<void, error::AppError> check_encoder(const std::string& path, std::uint16_t channels,
                                                   const graph::RecordingFormat& format);

// The recorder for `format`, ready to write a new file at `path` (an existing file is
// replaced, except by FLAC, which refuses it). A channel count outside 1 up to the format's limit is a validation
// error, checked before anything else; "aac" is refused on this platform; a recorder's own creation errors pass through
// unchanged.
std::expected<BoxedEncoder, error::AppError> build_encoder(const std::string& path, std::uint32_t sample_rate,
                                                           std::uint16_t channels,
                                                           const graph::RecordingFormat& format);

}  // namespace tavrin::audio::encoders
