#pragma once

// The running form of one input as the pipeline holds it: a device capture or an audio-file
// reader. Destroying either stops the input (a reader is also joined).

#include "audio/pipeline/input/audio_file_handle.h"

#include <memory>
#include <variant>

namespace tavrin::audio::pipeline::input {

namespace linux_os {
// A running PipeWire capture (a microphone, a sink monitor or one application's audio).
// Destroying it stops the stream.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};
}  // namespace linux_os

using InputHandle = std::variant<std::unique_ptr<linux_os::CaptureStream>, AudioFileHandle>;

}  // namespace tavrin::audio::pipeline::input
