#include "audio/pipeline/devices/input_stream.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "audio/capture/capture.h"
#include "audio/effects/db.h"
#include "audio/pipeline/input/audio_file_handle.h"
#include "audio/pipeline/output/rt_priority.h"
#include "logs/log.h"

namespace tavrin::audio::pipeline::input::linux_os {

namespace {

// Named after the namespace, not the file: these records belong to the device side of the pipeline.
constexpr std::string_view LOG_TARGET = "tavrin::audio::pipeline::input::linux";

using capture::linux_os::Capture;

constexpr std::size_t CAPTURE_CHANNELS = 2;

class RunningCapture final : public CaptureStream {
 public:
  explicit RunningCapture(Capture capture) : capture_(std::move(capture)) {}

  pw::StreamRef stream_ref() const { return capture_.stream_ref(); }

 private:
  Capture capture_;
};

std::expected<InputHandle, error::AppError> wrap(std::expected<Capture, error::AppError> started) {
  if (!started) return std::unexpected(std::move(started.error()));
  return InputHandle(std::unique_ptr<CaptureStream>(std::make_unique<RunningCapture>(std::move(*started))));
}

}  // namespace

pw::StreamRef stream_of(const CaptureStream& capture) {
  const auto* running = dynamic_cast<const RunningCapture*>(&capture);
  return running != nullptr ? running->stream_ref() : pw::StreamRef{};
}

pw::StreamNames capture_names(std::string_view kind, std::string_view node_id) {
  return {pw::node_name_for("tavrin-capture", node_id), fmt::format("Tavrin {} {}", kind, node_id)};
}

std::optional<std::string_view> monitored_sink(std::string_view device_id) noexcept {
  if (!device_id.starts_with(MONITOR_ID_PREFIX)) return std::nullopt;
  return device_id.substr(MONITOR_ID_PREFIX.size());
}

void CaptureFeed::operator()(std::span<const float> block) noexcept {
  bridge_.apply_commands();
  if (meter_) {
    // The cell holds whatever the interface sent: kept finite as the graphs keep it.
    const float gain = volume_ ? effects::clamp_linear_gain(volume_->load()) : 1.0f;
    effects::level_meter::update_meter(*meter_, block, CAPTURE_CHANNELS, gain);
  }
  bridge_.capture_push(block, CAPTURE_CHANNELS);
}

std::expected<InputHandle, error::AppError> start_input_stream(
    std::string node_id, const ResolvedInput& input, input_bridge::BroadcastRx bridge,
    std::shared_ptr<std::atomic<bool>> paused, std::optional<effects::level_meter::MeterHandle> meter,
    std::shared_ptr<streams::AtomicF32> volume, const commands::SharedAppHandle& app, pw::StreamReport report,
    std::shared_ptr<file_reader::ReaderClock> reader_clock) {
  if (const auto* file = std::get_if<ResolvedInput::AudioFile>(&input.kind)) {
    // The reader meters what it hands on, once for every output that reads the file; the
    // meter reads the level the input's volume leaves, as a capture's does.
    file_reader::HandedOn metering;
    if (meter) {
      metering = [meter = std::move(*meter), volume = std::move(volume)](std::span<const float> samples,
                                                                         std::uint32_t channels) {
        const float gain = volume ? effects::clamp_linear_gain(volume->load()) : 1.0f;
        effects::level_meter::update_meter(meter, samples, channels, gain);
      };
    }
    // Above ordinary threads where the system lets it: at normal priority, a machine busy with
    // processes, disk writes and memory churn held the reader back by up to 372 ms, far past its
    // 120 ms lead (bench/file_reader_lateness_bench); raised, never beyond it.
    auto raise = [] { (void)output::raise_current_thread_fifo(output::FEEDER_RT_PRIORITY); };
    auto reader = start_audio_file(std::move(node_id), file->path, std::move(bridge), std::move(paused), app,
                                   std::move(reader_clock), std::move(metering), raise);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return InputHandle(std::move(*reader));
  }
  // A capture has no use for the pause flag.
  paused.reset();
  if (const auto* mic = std::get_if<ResolvedInput::Microphone>(&input.kind)) {
    CaptureFeed feed(std::move(bridge), std::move(meter), std::move(volume));
    if (const auto sink = monitored_sink(mic->device_id)) {
      TLOG_AT(logs::Level::Info, LOG_TARGET, "starting microphone capture (PipeWire sink monitor)", logs::field("sink", *sink));
      return wrap(Capture::start_sink_monitor(std::string(*sink), std::move(feed),
                                              {capture_names("microphone", node_id), std::move(report)}));
    }
    TLOG_AT(logs::Level::Info, LOG_TARGET, "starting microphone capture (PipeWire source)", logs::field("node_id", mic->device_id));
    return wrap(Capture::start_source(mic->device_id, std::move(feed),
                                      {capture_names("microphone", node_id), std::move(report)}));
  }
  CaptureFeed feed(std::move(bridge), std::move(meter), std::move(volume));
  if (const auto* app_audio = std::get_if<ResolvedInput::AppAudio>(&input.kind)) {
    TLOG_AT(logs::Level::Info, LOG_TARGET, "starting app-audio capture (PipeWire tap)", logs::field("bundle_id", app_audio->app_id));
    return wrap(Capture::start_app(app_audio->app_id, std::move(feed),
                                   {capture_names("app audio", node_id), std::move(report)}));
  }
  TLOG_AT(logs::Level::Info, LOG_TARGET, "starting system-audio capture (PipeWire sink monitor)");
  return wrap(capture::linux_os::spawn(std::nullopt, true, std::move(feed),
                                       {capture_names("system audio", node_id), std::move(report)}));
}

}  // namespace tavrin::audio::pipeline::input::linux_os
