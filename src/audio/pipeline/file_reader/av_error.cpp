/*
 * Turns FFmpeg's integer error codes into message text and into the kinds of failure a decoding
 * loop tells apart.
 */
#include "audio/pipeline/file_reader/av_error.h"

extern "C" {
#include <libavutil/error.h>
}

#include <array>
#include <cerrno>

namespace tavrin::audio::pipeline::file_reader {

std::string av_error_text(int err) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> buf{};
  // A negative result means FFmpeg has no description for the code, so the number itself is shown.
  if (av_strerror(err, buf.data(), buf.size()) < 0) return "error " + std::to_string(err);
  return std::string(buf.data());
}

bool is_decode_error(int err) noexcept { return err == AVERROR_INVALIDDATA; }

bool is_io_error(int err) noexcept { return err == AVERROR(EIO); }

bool is_reset_request(int err) noexcept {
  // FFmpeg may OR the two change codes together, so the combined value is matched as well.
  return err == AVERROR_INPUT_CHANGED || err == AVERROR_OUTPUT_CHANGED ||
         err == (AVERROR_INPUT_CHANGED | AVERROR_OUTPUT_CHANGED);
}

}  // namespace tavrin::audio::pipeline::file_reader
