/*
 * Starts an audio-file reader thread and steers it through atomics that both sides share.
 * start_audio_file makes them and returns a handle that keeps the seek cell and loop flag. seek
 * and set_loop then only store a value there, without waiting for the reader.
 */
#include "audio/pipeline/input/audio_file_handle.h"

#include <algorithm>

namespace tavrin::audio::pipeline::input {

AudioFileHandle& AudioFileHandle::operator=(AudioFileHandle&& other) noexcept {
  if (this != &other) {
    // Ends the old reader before its cells are replaced; without the check above, self-assignment
    // would stop a live one.
    release();
    seek_ = std::move(other.seek_);
    loop_ = std::move(other.loop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void AudioFileHandle::seek(std::int64_t frame) noexcept {
  // Clamped before the cast, where -5 would wrap to a huge frame. A moved-from handle has a null
  // cell and does nothing.
  if (seek_) seek_->exchange(static_cast<std::uint64_t>(std::max<std::int64_t>(frame, 0)), std::memory_order_acq_rel);
}

void AudioFileHandle::set_loop(bool enabled) noexcept {
  if (loop_) loop_->exchange(enabled, std::memory_order_acq_rel);
}

std::expected<AudioFileHandle, error::AppError> start_audio_file(
    std::string node_id, std::string path, input_bridge::BroadcastRx fanout, file_reader::SharedFlag pause,
    std::shared_ptr<file_reader::EventEmitter> app, std::shared_ptr<file_reader::ReaderClock> clock,
    file_reader::HandedOn handed_on, std::function<void()> prepare_thread) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto seek = std::make_shared<std::atomic<std::uint64_t>>(file_reader::NO_SEEK);
  auto loop = std::make_shared<std::atomic<bool>>(false);
  if (!pause) pause = std::make_shared<std::atomic<bool>>(false);
  // seek and loop are copied in because the handle keeps them too.
  auto thread = file_reader::start_audio_file_reader(
      std::move(node_id), std::move(path), std::move(fanout),
      file_reader::ReaderLinks{std::move(stop), seek, loop, std::move(pause), std::move(app), std::move(clock),
                               std::move(handed_on), std::move(prepare_thread)});
  if (!thread) return std::unexpected(std::move(thread.error()));
  return AudioFileHandle(std::move(seek), std::move(loop), std::move(*thread));
}

}  // namespace tavrin::audio::pipeline::input
