#pragma once

// Starting one input node's source: a device capture through PipeWire (a microphone, a sink's
// monitor, the system's output or one application's audio) or an audio-file reader, connected
// to the input bridge that fans its samples out to the output graphs.

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/effects/level_meter.h"
#include "audio/input_bridge/input_bridge.h"
#include "audio/pipeline/file_reader/reader_clock.h"
#include "audio/pipeline/input/input_handle.h"
#include "audio/pipeline/input/resolved_input.h"
#include "audio/pw/stream_ref.h"
#include "audio/pw/stream_watch.h"
#include "audio/streams/atomic_f32.h"
#include "commands/app_handle.h"
#include "error/app_error.h"

namespace tavrin::audio::pipeline::input::linux_os {

// Microphone ids that name a sink's monitor: "monitor:" and the sink's node name.
inline constexpr std::string_view MONITOR_ID_PREFIX = "monitor:";

// The sink behind a microphone id of the "monitor:" form; none for any other id (a source).
std::optional<std::string_view> monitored_sink(std::string_view device_id) noexcept;

// The capture callback of one input: owns the bridge's audio half and the input's level meter,
// the meter's only writer. The meter reads what the input's volume makes of the capture (the
// graphs apply the volume themselves). One call per captured buffer of interleaved stereo
// samples.
class CaptureFeed {
 public:
  CaptureFeed(input_bridge::BroadcastRx bridge, std::optional<effects::level_meter::MeterHandle> meter,
              std::shared_ptr<streams::AtomicF32> volume = nullptr)
      : bridge_(std::move(bridge)), meter_(std::move(meter)), volume_(std::move(volume)) {}

  // RT (capture thread): no allocation, lock or logging.
  void operator()(std::span<const float> block) noexcept;

 private:
  input_bridge::BroadcastRx bridge_;
  std::optional<effects::level_meter::MeterHandle> meter_;
  std::shared_ptr<streams::AtomicF32> volume_;
};

// Starts the source of `input` (an information record first, for a capture) and returns its
// running handle. `paused` and `app` are for audio files only; every capture feeds `meter`
// as `volume` scales it, a file reader neither.
// A capture is listed in the server under `node_id` and reports its end through `report`. A file
// reader runs by `reader_clock` (tests; the system clock when null).
// Errors: those of the application lookup and of the file reader.
std::expected<InputHandle, error::AppError> start_input_stream(
    std::string node_id, const ResolvedInput& input, input_bridge::BroadcastRx bridge,
    std::shared_ptr<std::atomic<bool>> paused, std::optional<effects::level_meter::MeterHandle> meter,
    std::shared_ptr<streams::AtomicF32> volume, const commands::SharedAppHandle& app, pw::StreamReport report = {},
    std::shared_ptr<file_reader::ReaderClock> reader_clock = nullptr);

// The PipeWire stream of a capture started here, for a speaker to take its cycle from; no host
// for any other kind of capture.
pw::StreamRef stream_of(const CaptureStream& capture);

// How a capture of `kind` ("microphone", "system audio", "app audio") for node `node_id` is listed.
pw::StreamNames capture_names(std::string_view kind, std::string_view node_id);

}  // namespace tavrin::audio::pipeline::input::linux_os
