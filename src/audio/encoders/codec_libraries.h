#pragma once

// What the encoders read of libFLAC besides its functions, through the library loaded on first
// use (codec_libraries.cpp).

#include <FLAC/stream_encoder.h>

namespace tavrin::audio::encoders {

// FLAC__StreamEncoderInitStatusString[status]: the library's name for an init status.
const char* flac_init_status_text(FLAC__StreamEncoderInitStatus status) noexcept;

}  // namespace tavrin::audio::encoders
