#pragma once

#include "error/app_error.h"

#include <expected>
#include <memory>
#include <span>

namespace tavrin::audio::encoders {

using EncoderResult = std::expected<void, error::AppError>;

// A recording encoder, driven by one recorder thread at a time.
class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;

  // Interleaved samples at the engine rate; only whole frames are written, a trailing partial
  // frame is dropped. On failure nothing of this call is counted.
  virtual EncoderResult write_interleaved(std::span<const float> samples) = 0;
  // Makes the file on disk complete as of now.
  virtual EncoderResult flush() = 0;
  // Completes the file and closes it, also when the final flush fails; returns that flush's
  // result. Called once; the encoder is unusable afterwards.
  virtual EncoderResult finalize() = 0;
};

using BoxedEncoder = std::unique_ptr<AudioEncoder>;

}  // namespace tavrin::audio::encoders
