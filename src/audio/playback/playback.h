#pragma once

// PipeWire playback streams: one stream towards a named device on the process's shared stream
// host, asking a fill function for samples on the connection's data-loop thread (held at
// real-time priority where the system grants it) whenever the server wants a buffer. Dropping
// the handle stops the stream and waits until it and its fill are released.

#include <spa/buffer/buffer.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "audio/pw/stream_ref.h"
#include "audio/pw/stream_watch.h"
#include "error/app_error.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace tavrin::audio::pw_host {
class StreamHost;
}

namespace tavrin::audio::playback {

// Called once per cycle, on the real-time data-loop thread of the shared connection, with a
// zeroed slice of interleaved stereo f32 samples; returns how many samples it wrote from the
// start. RT: must not block, allocate or take a lock. Released on the host's thread.
using FillFunction = std::move_only_function<std::size_t(std::span<float>)>;

// The stream's process event's state, owned by the stream on the host's thread: the fill
// function and its zeroed scratch, allocated once when the stream is set up.
struct UserData {
  FillFunction fill;
  std::span<float> scratch;
};

inline constexpr std::string_view STREAM_NAME = "tavrin-playback";

// What a stream is listed as and where its end is reported.
struct StreamSetup {
  pw::StreamNames names{std::string(STREAM_NAME), "Tavrin playback"};
  pw::StreamReport report{};
  // A running capture of the same host whose cycle the stream is processed in (one wake-up of
  // the data loop for both), for as long as that capture runs; from then on, and whenever the
  // capture cannot lead it, the server schedules the stream by itself.
  pw::StreamRef leader{};
};

// Why the stream ended by itself, for the handle.
class Outcome {
 public:
  void set(error::AppError fault) {
    const std::lock_guard lock(mutex_);
    if (!fault_) fault_ = std::move(fault);
  }
  std::optional<error::AppError> fault() const {
    const std::lock_guard lock(mutex_);
    return fault_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<error::AppError> fault_;
};
// The largest buffer filled, in samples: two channels at PipeWire's default quantum limit of
// 8192 frames. A larger buffer is filled up to this many samples.
inline constexpr std::size_t MAX_BUFFER_SAMPLES = 2 * 8192;

class Playback {
 public:
  // Opens a stream towards the node named `target` ("target.object", set even when empty) and
  // returns without waiting for it to connect. A stream that fails to set up is logged
  // ("pipewire playback: {}"); the handle stays valid, fault() tells it and the fill is never
  // called.
  // A named target is kept: when it is unknown or goes away, or the server does, the stream ends,
  // the fault is logged the same way and fault() tells it.
  static std::expected<Playback, error::AppError> start(std::string target, FillFunction fill, StreamSetup setup = {});

  Playback(Playback&& other) noexcept
      : host_(std::move(other.host_)),
        id_(std::exchange(other.id_, 0)),
        outcome_(std::move(other.outcome_)),
        following_(std::move(other.following_)) {}
  Playback& operator=(Playback&&) = delete;
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;
  // Releases the stream and its fill on the host's thread and waits for that; returns at once
  // when the stream never started or has ended by itself.
  ~Playback();

  // Why the stream ended by itself (it failed to set up, its target or the server went away);
  // none while it plays.
  std::optional<error::AppError> fault() const { return outcome_->fault(); }
  // Whether the stream is processed in its leader's cycle now (it may stop being, never start).
  bool following() const;

 private:
  Playback(std::shared_ptr<pw_host::StreamHost> host, std::uint64_t id, std::shared_ptr<Outcome> outcome,
           std::shared_ptr<std::atomic<bool>> following)
      : host_(std::move(host)), id_(id), outcome_(std::move(outcome)), following_(std::move(following)) {}

  std::shared_ptr<pw_host::StreamHost> host_;  // none when the stream never started
  std::uint64_t id_ = 0;                       // the stream on the host
  std::shared_ptr<Outcome> outcome_;
  std::shared_ptr<std::atomic<bool>> following_;
};

// RT (the connection's data loop): the process event's work on one dequeued buffer: clears the scratch,
// lets the fill write into it, copies what it wrote into the mapped memory and publishes that
// as the chunk (offset 0, stride 8, size samples × 4). A buffer without a plane or mapped memory,
// or of size 0, is left untouched. `requested_frames`, when not 0, is what the server asked for
// this cycle (its quantum): the fill gets no more than that, so that it runs once per period
// instead of queueing a whole buffer (8192 frames, 170 ms) ahead.
void fill_buffer(spa_buffer& buffer, UserData& data, std::uint64_t requested_frames = 0) noexcept;

}  // namespace tavrin::audio::playback
