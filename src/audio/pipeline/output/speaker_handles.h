#pragma once

// What keeps one speaker output playing besides its DSP worker's thread: its device stream,
// stopped by releasing it; the pipeline stops the stream before the worker that feeds it.

#include <memory>
#include <utility>

#include "audio/pipeline/output/live_speaker_streams.h"

namespace tavrin::audio::pipeline::output {

namespace linux_os {
// A PipeWire playback stream. Destroying it stops the stream.
class SpeakerStream {
 public:
  virtual ~SpeakerStream() = default;
};

// The stream of one speaker and, for a stream counted in LIVE_SPEAKER_STREAMS, its place in that
// count, given back by `end_live` (the pipeline does so after the speaker's worker has stopped).
class SpeakerHandle {
 public:
  explicit SpeakerHandle(std::unique_ptr<SpeakerStream> stream, bool counted = false)
      : stream_(std::move(stream)), counted_(counted) {}
  SpeakerHandle(SpeakerHandle&& other) noexcept
      : stream_(std::move(other.stream_)), counted_(std::exchange(other.counted_, false)) {}
  SpeakerHandle& operator=(SpeakerHandle&&) = delete;
  SpeakerHandle(const SpeakerHandle&) = delete;
  SpeakerHandle& operator=(const SpeakerHandle&) = delete;
  ~SpeakerHandle() {
    release();
    end_live();
  }

  void release() noexcept { stream_.reset(); }
  void end_live() noexcept {
    if (std::exchange(counted_, false)) LIVE_SPEAKER_STREAMS.fetch_sub(1);
  }

 private:
  std::unique_ptr<SpeakerStream> stream_;
  bool counted_;
};
}  // namespace linux_os

}  // namespace tavrin::audio::pipeline::output
