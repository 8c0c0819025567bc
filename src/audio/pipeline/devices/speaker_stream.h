#pragma once

// Starting one speaker output: its PipeWire playback stream, drained from the speaker ring, and
// the speaker worker that renders the output's compiled graph into that ring.

#include <cstddef>
#include <expected>
#include <span>

#include "audio/effects/level_meter.h"
#include "audio/pipeline/dag/output_graph.h"
#include "audio/pipeline/output/output_worker.h"
#include "audio/pipeline/output/resolved_output.h"
#include "audio/pipeline/output/speaker_handles.h"
#include "audio/pipeline/output/speaker_ring.h"
#include "audio/pipeline/speaker_io.h"
#include "audio/pipeline/worker/dsp_worker.h"
#include "audio/pw/stream_ref.h"
#include "audio/pw/stream_watch.h"
#include "error/app_error.h"

namespace tavrin::audio::pipeline::output::linux_os {

// The playback stream's fill function: the device always gets a whole buffer, zero-padded when
// the ring runs short.
struct SpeakerFill {
  SpeakerPlayback playback;

  // RT (playback thread): no allocation, lock or logging.
  std::size_t operator()(std::span<float> out) noexcept {
    playback.fill_buffer(out);
    return out.size();
  }
};

// A running speaker. Release order: `stream` (the playback thread is joined), `worker` (asked to stop
// and joined), then `stream.end_live()`; `ctrl` hands the worker new graphs and
// `io` is what the output runtime reads of the playback.
struct RunningSpeaker {
  SpeakerHandle stream;
  lib::OwnedThread worker;
  worker::WorkerCtrl<dag::OutputGraph> ctrl;
  SpeakerIo io;
};

// Opens the speaker (an information record first) and counts it in LIVE_SPEAKER_STREAMS. When
// the worker cannot start, the stream is stopped again and the worker's error returned.
std::expected<RunningSpeaker, error::AppError> start_speaker_stream(const ResolvedOutput::Speaker& speaker,
                                                                    dag::OutputGraph graph,
                                                                    effects::level_meter::MeterHandle meter,
                                                                    WorkerOptions options = {});
// The same, listed in the server under `node_id`, reporting the stream's end through `report`,
// and processed in the cycle of the capture `leader` while that runs (none: on its own).
std::expected<RunningSpeaker, error::AppError> start_speaker_stream(const ResolvedOutput::Speaker& speaker,
                                                                    std::string_view node_id, dag::OutputGraph graph,
                                                                    effects::level_meter::MeterHandle meter,
                                                                    pw::StreamReport report, WorkerOptions options = {},
                                                                    pw::StreamRef leader = {});

}  // namespace tavrin::audio::pipeline::output::linux_os
