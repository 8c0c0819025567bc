#pragma once

// The manual offer and answer codes: a text compressed with raw deflate (RFC 1951) at level 9,
// written in URL-safe Base64 without padding (RFC 4648 §5). Users copy them by hand, so the
// reader trims white space around a code but nothing inside it, and a pasted code is outside
// input: what it inflates to is capped.

#include "error/app_error.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tavrin::audio::webrtc_codec {

// Far above any session description; a deflate bomb stops here.
inline constexpr std::size_t MAX_DECODED_BYTES = 256 * 1024;

// Stream "sdp compress: {}" / "sdp compress finish: {}".
std::expected<std::string, error::AppError> encode_sdp(std::string_view text);
// Stream "sdp decode base64: {}" / "sdp decompress: {}".
std::expected<std::string, error::AppError> decode_sdp(std::string_view code);

}  // namespace tavrin::audio::webrtc_codec
