#pragma once

// The worker of a file recording: paced by the system clock at normal priority, it writes each
// block to the recording's encoder, flushes the file every 2 seconds and reports progress as
// "audio://recorder_progress" every 250 ms and once more when it ends.

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/clock/system_clock_ticker.h"
#include "audio/encoders/audio_encoder.h"
#include "audio/graph/recording_format.h"
#include "audio/pipeline/output/late_sources.h"
#include "audio/pipeline/output/output_worker.h"
#include "audio/pipeline/worker/worker_loop.h"
#include "audio/pw/stream_watch.h"
#include "commands/app_handle.h"

namespace tavrin::audio::pipeline::output {

inline constexpr std::chrono::seconds RECORDER_FLUSH_INTERVAL{2};
inline constexpr std::chrono::milliseconds RECORDER_PROGRESS_INTERVAL{250};

// A graph a recorder can run: it also tells whether the recorder has fallen behind its live
// sources (a real backlog, see dag::sources_backlogged), so that the recorder catches up after a
// stall of its thread instead of letting its source rings overflow.
template <typename G>
concept RecorderGraph = OutputWorkerGraph<G> && requires(const G& graph) {
  { sources_backlogged(graph) }
  noexcept->std::same_as<bool>;
};

// How far behind its clock a recorder thread may fall and still make the time up, in blocks:
// about a second, what a source ring holds. A thread at ordinary priority wakes late now and then
// on a loaded machine; dropping each lateness cut 0.3 to 0.6 s from a 3 s recording of a file,
// whose reader refills whatever is taken and so never shows a backlog.
inline constexpr int RECORDER_CATCH_UP_PERIODS = 47;

// A recorder of nothing but files waits for a reader that came late (dag::file_sources_late)
// instead of taking the gap as silence, for as long as that reader still delivers: such a
// recording is bound to no device or peer's real time, and slowing down loses nothing, where
// each gap would cut the file's audio out of it. The reader is an ordinary thread that a loaded
// machine or a slow disk can hold back for more than a second. One that delivers nothing at all
// for FILE_SOURCE_SILENCE_LIMIT (a read that never returns) ends the recording with
// FILE_SOURCE_STARVED_TEXT (late_sources.h). At the end of its file the reader says so on the
// ring, which ends the wait at once.

// How far behind its clock a recorder may fall waiting for a network receiver whose audio is late
// (dag::receivers_short) before it takes the gap as silence. On a loaded machine the ordinary
// threads on the audio's road (the sender's encoding and sending, the receiving end's network
// thread) and the recorder's own come late by up to 300 ms at once: a sender's stall emptied the
// receive buffer of a recorder on time, and a recorder that ran its owed blocks as soon as it woke
// found it empty and recorded silence in place of audio that arrived 40 to 70 ms later. The time
// waited is made up afterwards from what the receiver then holds, within the second the
// recorder's catch-up allows. A channel waited for once is not waited for again before it plays.
inline constexpr std::chrono::milliseconds RECEIVER_PATIENCE{400};

// How long a stopped recorder may go on with the blocks its clock owed at the stop (at most
// RECORDER_CATCH_UP_PERIODS of them), so that the recording holds its sound up to the stop: a
// recorder thread that a loaded machine left behind cut 0.3 to 0.5 s from the end of a 5 s one.
inline constexpr std::chrono::milliseconds RECORDER_STOP_DRAIN{500};

// After a stop: the blocks `clock` owed at that moment, processed back to back and handed to
// `sink`, within RECORDER_STOP_DRAIN: at most RECORDER_CATCH_UP_PERIODS of them, or all of them
// for a graph of nothing but files, whose clock keeps every tick it owes (LateSourceWait), as far
// as its reader delivers them by then. `cut` gets the frames of the owed blocks left out. Returns
// the sink's failure, if one ends it.
template <typename G, typename Sink>
worker::SinkResult drain_owed_blocks(worker::DspWorker<G>& worker, clock::SystemClockTicker& clock,
                                     clock::TimeSource& time, std::span<float> block, Sink& sink,
                                     std::uint64_t& cut) noexcept {
  const clock::Instant stopped = time.now();
  const clock::Instant give_up = stopped + RECORDER_STOP_DRAIN;
  std::uint64_t left_out = 0;  // blocks
  for (int owed = 0;; ++owed) {
    worker.swap_pending();
    if (owed >= RECORDER_CATCH_UP_PERIODS && !graph_reads_only_files(worker.graph())) break;
    if (!clock.take_tick_due_by(stopped)) break;
    if (wait_for_file_sources(worker.graph(), time, give_up) != SourcesWait::Ready) {
      ++left_out;
      break;
    }
    worker.graph().process_block(block);
    worker::zero_non_finite(block);
    if (worker::SinkResult result = sink(std::span<const float>(block)); !result) {
      worker::log_sink_failure(result.error());
      return result;
    }
    if (time.now() >= give_up) break;
  }
  while (clock.take_tick_due_by(stopped)) ++left_out;
  cut = left_out * clock::BLOCK_FRAMES;
  return {};
}

// One recording on its recorder thread: the encoder, the frame count and the two timers, from
// the encoder's creation to the final event.
class Recording {
 public:
  struct Target {
    std::string node_id;
    std::string path;
    std::uint32_t sample_rate = 0;
    graph::RecordingFormat format;
    std::uint16_t channels = 0;
  };

  // Builds the encoder. On failure logs "recorder init failed" (node, error), emits the one
  // event with "stopped" and "error", and returns nothing.
  static std::optional<Recording> open(Target target, commands::SharedAppHandle app, clock::TimeSource& time);
  // Whether an encoder could be built for the target, told without creating or emptying its file
  // (channel count, a format this platform records, a path a file can be made at); reported as
  // open reports a failure.
  static bool buildable(const Target& target, const commands::SharedAppHandle& app);

  // The sink: writes the block (a failure ends the recording), flushes when 2 s have passed
  // since the last flush (a failure is logged), counts the frames and emits progress when
  // 250 ms have passed since the last event.
  worker::SinkResult write(std::span<const float> block) noexcept;

  // Finalizes the file (a failure is logged "recorder finalize failed"), then emits the final
  // event with "stopped" and, when writing or finalizing failed, "error".
  void finish(const worker::SinkResult& ended) noexcept;

  std::uint64_t frames() const noexcept { return frames_; }
  // Of the frames written, those that are silence put in place of audio a source did not
  // deliver in time (or a plugin given up did not make), in the block written next; reported as
  // "paddedFrames" from the first one on, and logged at the end with where the recording holds
  // them: the first MAX_GAPS_TOLD stretches of such blocks, and how many more.
  void add_padded(std::uint64_t frames) noexcept;
  // Frames its clock owed at the stop that were left out (drain_owed_blocks): reported as
  // "cutFrames" with the end and logged.
  void cut_at_stop(std::uint64_t frames) noexcept { cut_ = frames; }
  static constexpr std::size_t MAX_GAPS_TOLD = 8;
  std::uint64_t padded() const noexcept { return padded_; }

 private:
  Recording(Target target, encoders::BoxedEncoder encoder, commands::SharedAppHandle app, clock::TimeSource& time);

  Target target_;
  encoders::BoxedEncoder encoder_;
  commands::SharedAppHandle app_;
  clock::TimeSource* time_;
  clock::Instant last_flush_;
  clock::Instant last_progress_;
  std::uint64_t frames_ = 0;
  std::uint64_t padded_ = 0;
  std::uint64_t cut_ = 0;
  // Stretches of blocks holding padding: the first frame of the first block, the frames padded.
  struct Gap {
    std::uint64_t start = 0;
    std::uint64_t frames = 0;
    std::uint64_t end = 0;  // the frame after its last block
  };
  std::array<Gap, MAX_GAPS_TOLD> gaps_{};
  std::size_t gap_count_ = 0;  // stretches seen, also past MAX_GAPS_TOLD
};

// Starts the worker thread "recorder:{path}" (normal priority). The graph's `channels` must be
// `channels`. A recorder whose encoder cannot be built reports that and ends; its handle stays
// valid, and its thread reads as finished once it has ended for any reason. The file is opened on
// that thread, so nothing on disk changes before the recorder runs. Fails with "spawn recorder
// thread: {}" when the platform refuses the thread.
template <RecorderGraph G>
std::expected<WorkerHandle<G>, error::AppError> start_recorder_worker(
    std::string node_id, std::string path, std::uint32_t sample_rate, graph::RecordingFormat format,
    std::uint16_t channels, G graph, commands::SharedAppHandle app, WorkerOptions options = {}) {
  const auto block_samples = static_cast<std::size_t>(graph.channels) * clock::BLOCK_FRAMES;
  auto [dsp, ctrl] = worker::dsp_worker(std::move(graph));
  auto pacing = std::make_unique<clock::SystemClockTicker>(
      sample_rate, RECORDER_CATCH_UP_PERIODS * clock::SystemClockTicker::period_for(sample_rate), *options.time);
  std::string name = fmt::format("recorder:{}", path);
  Recording::Target target{std::move(node_id), std::move(path), sample_rate, std::move(format), channels};
  auto thread = detail::spawn_named(
      std::move(name), "spawn recorder thread",
      [dsp = std::move(dsp), pacing = std::move(pacing), target = std::move(target), app = std::move(app),
       block_samples, time = options.time,
       options = std::move(options)](const std::atomic<bool>& stop, clock::StopSignal& woken) mutable {
        auto worker_side = std::move(dsp);
        std::optional<Recording> recording = Recording::open(std::move(target), std::move(app), *time);
        if (!recording) return;
        start_delay(worker_side, *time, woken);
        auto clock = std::move(pacing);
        std::vector<float> block(block_samples, 0.0f);
        std::uint64_t padded_seen = 0;
        // After each tick the recorder waits for late file sources for as long as they still deliver,
        // and up to RECEIVER_PATIENCE for a peer's late audio.
        LateSourceWait<G> paced(*clock, worker_side, *time, {.files = std::nullopt, .receivers = RECEIVER_PATIENCE});
        auto sink = [&recording, &options, &worker_side, &padded_seen,
                     &paced](std::span<const float> samples) noexcept {
          if (paced.starved())
            return worker::SinkResult(std::unexpected(error::AppError::stream(std::string(FILE_SOURCE_STARVED_TEXT))));
          if constexpr (requires(const G& running) { padded_frames(running); }) {
            // A swapped-in graph's sources count from 0 again.
            const std::uint64_t total = padded_frames(worker_side.graph());
            const std::uint64_t grown = total >= padded_seen ? total - padded_seen : total;
            padded_seen = total;
            recording->add_padded(std::min<std::uint64_t>(grown, clock::BLOCK_FRAMES));
          }
          if (options.captures_lost())
            return worker::SinkResult(std::unexpected(pw::pipewire_error(pw::SERVER_LOST_TEXT)));
          if (options.device_feeds) {
            if (auto ended = options.device_feeds->all_ended()) return worker::SinkResult(std::unexpected(*ended));
          }
          return recording->write(samples);
        };
        auto behind = [](const G& running) noexcept { return sources_backlogged(running); };
        worker::SinkResult outcome = worker::run_worker_loop(worker_side, paced, stop, block, sink, behind);
        if (outcome) {
          std::uint64_t cut = 0;
          outcome = drain_owed_blocks(worker_side, *clock, *time, block, sink, cut);
          recording->cut_at_stop(cut);
        }
        recording->finish(outcome);
      });
  if (!thread) return std::unexpected(std::move(thread.error()));
  return WorkerHandle<G>{std::move(ctrl), std::move(*thread)};
}

}  // namespace tavrin::audio::pipeline::output
