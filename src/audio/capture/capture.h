#pragma once

// PipeWire capture streams: a source (microphone), the monitor of a sink, the system's output or
// one application's output stream. Every stream lives on the process's shared stream host (one
// connection, one main-loop thread); the captured blocks go to a callback on the connection's
// real-time data-loop thread as each cycle delivers them. Dropping the handle stops the stream
// and waits until it and its callback are released.

#include <spa/buffer/buffer.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "audio/pw/handles.h"
#include "audio/pw/stream_ref.h"
#include "audio/pw/stream_watch.h"
#include "error/app_error.h"

namespace tavrin::audio::pw_host {
class StreamHost;
}

namespace tavrin::audio::capture::linux_os {

// Called on the data-loop thread once per captured buffer with interleaved stereo f32 samples
// at 48000 Hz. RT: it must not block, allocate or take a lock. Released on the host's thread.
using SampleCallback = std::move_only_function<void(std::span<const float>)>;

// What the stream's process event works with; owned by the stream on the host's thread.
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

  Capture(Capture&& other) noexcept : host_(std::move(other.host_)), id_(std::exchange(other.id_, 0)) {}
  Capture& operator=(Capture&&) = delete;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Releases the stream and its callback on the host's thread and waits for that; returns at once
  // when the stream never started or has ended by itself.
  ~Capture();

  // The stream on its host, for a playback that is to follow its cycle; no host when it never
  // started.
  pw::StreamRef stream_ref() const { return {host_, id_}; }

 private:
  friend std::expected<Capture, error::AppError> spawn(std::optional<std::string>, bool, SampleCallback, StreamSetup);
  Capture(std::shared_ptr<pw_host::StreamHost> host, std::uint64_t id) : host_(std::move(host)), id_(id) {}

  std::shared_ptr<pw_host::StreamHost> host_;  // none when the stream never started
  std::uint64_t id_ = 0;                       // the stream on the host
};

// Opens the stream on the shared host and returns without waiting for it to connect. No target
// with `monitor` captures the default sink's monitor. A stream that fails to start is logged
// ("pipewire capture: {}"); the handle stays valid and the callback is never called. A named
// target is kept: when it is unknown or goes away, or the server does, the stream ends and the
// fault is logged the same way (`setup.report` says so to the caller).
std::expected<Capture, error::AppError> spawn(std::optional<std::string> target, bool monitor, SampleCallback callback,
                                              StreamSetup setup = {});

// RT (data-loop thread): the process event's work on one dequeued buffer: hands the chunk of its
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
