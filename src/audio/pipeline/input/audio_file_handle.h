#pragma once

#include "audio/input_bridge/input_bridge.h"
#include "audio/pipeline/file_reader/file_reader.h"
#include "error/app_error.h"
#include "lib/owned_thread.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tavrin::audio::pipeline::input {

// The running reader of one audio-file input, held by the input's state in the running
// pipeline. Releasing it (destroying or assigning over it) asks the reader thread to stop and
// waits for it to end. Moving it moves the reader.
class AudioFileHandle {
 public:
  AudioFileHandle(AudioFileHandle&&) noexcept = default;
  AudioFileHandle& operator=(AudioFileHandle&& other) noexcept;
  AudioFileHandle(const AudioFileHandle&) = delete;
  AudioFileHandle& operator=(const AudioFileHandle&) = delete;
  ~AudioFileHandle() { release(); }

  // Asks the reader to go to `frame`; a negative frame means the start. A newer request that
  // arrives before the reader looks replaces an older one.
  void seek(std::int64_t frame) noexcept;
  void set_loop(bool enabled) noexcept;

  const file_reader::SeekCell& seek_cell() const noexcept { return seek_; }
  const file_reader::SharedFlag& loop_flag() const noexcept { return loop_; }

 private:
  friend std::expected<AudioFileHandle, error::AppError> start_audio_file(
      std::string node_id, std::string path, input_bridge::BroadcastRx fanout, file_reader::SharedFlag pause,
      std::shared_ptr<file_reader::EventEmitter> app, std::shared_ptr<file_reader::ReaderClock> clock,
      file_reader::HandedOn handed_on, std::function<void()> prepare_thread);
  AudioFileHandle(file_reader::SeekCell seek, file_reader::SharedFlag loop, lib::OwnedThread thread) noexcept
      : seek_(std::move(seek)), loop_(std::move(loop)), thread_(std::move(thread)) {}

  void release() noexcept { thread_.join(); }  // how the reader ended is of no interest here

  file_reader::SeekCell seek_;
  file_reader::SharedFlag loop_;
  lib::OwnedThread thread_;
};

// Starts the reader thread "audio-file:{path}" of an audio-file input with a fresh stop flag,
// seek cell and loop flag. `pause` is shared with the running pipeline; without one the reader
// keeps its own. `clock` is for tests (the system clock when null). `handed_on` sees each block
// the reader hands on (the input's meter). `prepare_thread` runs first on the reader thread.
// Fails with "spawn audio file reader: {}".
std::expected<AudioFileHandle, error::AppError> start_audio_file(
    std::string node_id, std::string path, input_bridge::BroadcastRx fanout, file_reader::SharedFlag pause,
    std::shared_ptr<file_reader::EventEmitter> app, std::shared_ptr<file_reader::ReaderClock> clock = nullptr,
    file_reader::HandedOn handed_on = {}, std::function<void()> prepare_thread = {});

}  // namespace tavrin::audio::pipeline::input
