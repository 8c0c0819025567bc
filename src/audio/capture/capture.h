#pragma once

// PipeWire capture streams: a source (microphone), the monitor of a sink, the system's output or
// one application's output stream. Each stream runs on a thread of its own with its own main
// loop, context, connection and stream; the captured blocks go to a callback on that thread.
// Dropping the handle stops the stream and waits for the thread.

#include <spa/buffer/buffer.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "audio/pw/handles.h"
#include "audio/pw/loop_channel.h"
#include "audio/pw/stream_watch.h"
#include "error/app_error.h"

namespace tavrin::audio::capture::linux_os {

// Makes the capture thread's main loop quit.
struct Terminate {};

using LoopChannel = pw::LoopChannel<Terminate>;

// Called on the capture thread once per captured buffer with interleaved stereo f32 samples at
// 48000 Hz. RT: it must not block, allocate or take a lock. Released on the capture thread.
using SampleCallback = std::move_only_function<void(std::span<const float>)>;

// What the stream's process event works with; owned by the capture thread.
struct UserData {
  SampleCallback callback;
};

inline constexpr std::string_view STREAM_NAME = "tavrin-capture";

// What a stream is listed as and where its end is reported.
struct StreamSetup {
  pw::StreamNames names{std::string(STREAM_NAME), "Tavrin capture"};
  pw::StreamReport report{};
};

class Capture {
 public:
  // A source node, by node name.
  static std::expected<Capture, error::AppError> start_source(std::string device, SampleCallback callback,
                                                              StreamSetup setup = {});
  // The monitor of a sink, by the sink's node name.
  static std::expected<Capture, error::AppError> start_sink_monitor(std::string sink, SampleCallback callback,
                                                                    StreamSetup setup = {});
  // One application's output stream, found once now by its bundle id (the process binary, the
  // application name or the node name, in that order of preference per stream). Fails with
  // "no audio stream found for {}" when no stream matches.
  static std::expected<Capture, error::AppError> start_app(std::string_view bundle_id, SampleCallback callback,
                                                           StreamSetup setup = {});

  Capture(Capture&& other) noexcept
      : terminate_(std::move(other.terminate_)), thread_(std::exchange(other.thread_, std::nullopt)) {}
  Capture& operator=(Capture&&) = delete;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Sends Terminate and joins the thread; returns at once when the thread has already ended.
  ~Capture();

 private:
  friend std::expected<Capture, error::AppError> spawn(std::optional<std::string>, bool, SampleCallback, StreamSetup);
  Capture(LoopChannel::Sender terminate, std::thread thread)
      : terminate_(std::move(terminate)), thread_(std::move(thread)) {}

  LoopChannel::Sender terminate_;
  std::optional<std::thread> thread_;  // taken when joined
};

// Starts the capture thread and returns without waiting for the stream to connect. No target
// with `monitor` captures the default sink's monitor. A stream that fails to start is logged
// ("pipewire capture: {}") on the thread; the handle stays valid and the callback is never called.
// A named target is kept: when it is unknown or goes away, or the server does, the stream ends
// and the fault is logged the same way (`setup.report` says so to the caller).
std::expected<Capture, error::AppError> spawn(std::optional<std::string> target, bool monitor, SampleCallback callback,
                                              StreamSetup setup = {});

// The capture thread's connection and stream; returns once a Terminate has quit the loop or the
// stream has ended by itself (reported).
std::expected<void, error::AppError> run(LoopChannel::Receiver terminate, const std::optional<std::string>& target,
                                         bool monitor, UserData& data, const StreamSetup& setup = {});

// RT (capture thread): the process event's work on one dequeued buffer: hands the chunk of its
// first data plane to the callback, unless the buffer has no plane, no mapped memory, an empty
// chunk, or a chunk beyond the mapped memory.
void deliver(const spa_buffer& buffer, SampleCallback& callback) noexcept;

// The "object.serial" of the first announced output stream whose process binary, application name
// or node name is `bundle_id`, looked up on a brief thread of its own. none when there is none.
std::expected<std::optional<std::uint32_t>, error::AppError> resolve_serial(std::string bundle_id);
// The lookup itself, on the calling thread.
std::expected<std::optional<std::uint32_t>, error::AppError> serial_snapshot(
    std::string_view bundle_id, std::chrono::milliseconds timeout = pw::SERVER_TIMEOUT);

}  // namespace tavrin::audio::capture::linux_os
