#pragma once

#include <string>

namespace tavrin::audio::pipeline::file_reader {

// The one place where FFmpeg's AVERROR codes become texts and kinds.

// FFmpeg's own text for a negative AVERROR code ("Invalid data found when processing input").
std::string av_error_text(int err);

// Corrupt or undecodable data in one packet: skipped with a warning, decoding goes on.
bool is_decode_error(int err) noexcept;
// An input/output failure reported by the decoder: skipped without a record.
bool is_io_error(int err) noexcept;
// The decoder asks to be reconfigured; a flush gets it going again.
bool is_reset_request(int err) noexcept;

}  // namespace tavrin::audio::pipeline::file_reader
