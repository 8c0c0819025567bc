/*
 * Brings up one speaker output as two halves joined by a ring: a PipeWire playback stream that
 * drains it and a worker that renders the graph into it. The full overload does the work and the
 * short one only fills in defaults. Device errors return before a worker exists, and a worker
 * error takes the already opened stream down again. The live count changes only once both halves
 * run.
 */
#include "audio/pipeline/devices/speaker_stream.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "audio/pipeline/output/live_speaker_streams.h"
#include "audio/pipeline/output/speaker_worker.h"
#include "audio/playback/playback.h"
#include "logs/log.h"

namespace tavrin::audio::pipeline::output::linux_os {

namespace {

// Named after the namespace, not the file: these records belong to the device side of the pipeline.
constexpr std::string_view LOG_TARGET = "tavrin::audio::pipeline::output::linux";

// Keeps the playback stream alive behind the SpeakerStream interface, so that whoever owns the
// handle also owns the stream.
class RunningPlayback final : public SpeakerStream {
 public:
  explicit RunningPlayback(playback::Playback playback) : playback_(std::move(playback)) {}

 private:
  playback::Playback playback_;
};

}  // namespace

// Output without a node of its own: it is listed as "speaker", which also becomes the worker's
// label if options.label is empty. The end report is empty and no leader is given.
std::expected<RunningSpeaker, error::AppError> start_speaker_stream(const ResolvedOutput::Speaker& speaker,
                                                                    dag::OutputGraph graph,
                                                                    effects::level_meter::MeterHandle meter,
                                                                    WorkerOptions options) {
  return start_speaker_stream(speaker, "speaker", std::move(graph), std::move(meter), {}, std::move(options));
}

std::expected<RunningSpeaker, error::AppError> start_speaker_stream(const ResolvedOutput::Speaker& speaker,
                                                                    std::string_view node_id, dag::OutputGraph graph,
                                                                    effects::level_meter::MeterHandle meter,
                                                                    pw::StreamReport report, WorkerOptions options,
                                                                    pw::StreamRef leader) {
  TLOG_AT(logs::Level::Info, LOG_TARGET, "opening speaker stream (PipeWire)", logs::field("node", speaker.device_id),
            logs::field("sample_rate", speaker.sample_rate));
  // Reads graph.latency_frames, so it has to come before the graph is moved into the worker.
  SpeakerRing shared = speaker_ring(speaker.channels, graph.latency_frames);
  playback::StreamSetup setup{{pw::node_name_for("tavrin-speaker", node_id), fmt::format("Tavrin speaker {}", node_id)},
                              std::move(report),
                              std::move(leader)};
  // The stream starts before the worker has rendered anything; until then SpeakerFill pads the
  // device's buffers with zeros.
  auto stream = playback::Playback::start(speaker.device_id, SpeakerFill{std::move(shared.playback)}, std::move(setup));
  if (!stream) return std::unexpected(std::move(stream.error()));
  // Held in an optional so that the failure path below can destroy the stream at a chosen point.
  std::optional<playback::Playback> playing(std::move(*stream));
  if (options.label.empty()) options.label = std::string(node_id);
  auto worker = spawn_speaker_worker(std::move(shared.producer), shared.feed.fill, shared.feed.target,
                                     speaker.sample_rate, speaker.channels, std::move(graph), std::move(meter),
                                     std::move(options), shared.feed.wakeup);
  if (!worker) {
    playing.reset();
    return std::unexpected(std::move(worker.error()));
  }
  // Counted last: both error returns above leave the counter untouched and have nothing to undo.
  LIVE_SPEAKER_STREAMS.fetch_add(1);
  return RunningSpeaker{SpeakerHandle(std::make_unique<RunningPlayback>(std::move(*playing)), true),
                        std::move(worker->first), std::move(worker->second), std::move(shared.io)};
}

}  // namespace tavrin::audio::pipeline::output::linux_os
