#pragma once

// The audio-file reader: one thread per audio-file input that decodes the file and writes its
// samples, at the file's own rate and channel count, into the input's fan-out. It is paced by
// its consumers (about 120 ms queued ahead of the fullest one), plays on, pauses, seeks and
// loops as the control thread asks, and reports its position as "audio://audio_file_progress".

#include "audio/input_bridge/input_bridge.h"
#include "audio/pipeline/file_reader/event_emitter.h"
#include "audio/pipeline/file_reader/opened_decoder.h"
#include "audio/pipeline/file_reader/reader_clock.h"
#include "error/app_error.h"
#include "lib/owned_thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

namespace tavrin::audio::pipeline::file_reader {

inline constexpr std::string_view PROGRESS_EVENT = "audio://audio_file_progress";

// The seek cell's "no request"; any value of 2^63 or more counts as none.
inline constexpr std::uint64_t NO_SEEK = ~std::uint64_t{0};
// Audio queued ahead of the fullest consumer before the reader waits.
inline constexpr std::uint32_t BACK_PRESSURE_MS = 120;
// Sleep between checks while a consumer's ring is full.
inline constexpr std::chrono::microseconds RETRY_PAUSE{200};
// Bounds of the sleep while the consumers play down what is queued ahead of them.
inline constexpr std::chrono::milliseconds DRAIN_WAIT_MIN{2};
inline constexpr std::chrono::milliseconds DRAIN_WAIT_MAX{20};
// Sleep between checks while paused.
inline constexpr std::chrono::milliseconds PAUSED_POLL{10};
// Least time between two progress events of one kind.
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};
// Frames over which the last frame falls to silence at the end of the file.
inline constexpr std::size_t END_FADE_FRAMES = 128;
// Longest wait for the consumers to play out the end of the file.
inline constexpr std::chrono::seconds END_DRAIN_LIMIT{1};
// Samples the output buffer starts with; it grows for larger packets and never shrinks.
inline constexpr std::size_t OUTPUT_BUFFER_SAMPLES = 4096;

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
// Sees each block the reader hands on, once however many consumers take it, and one silent
// frame when it pauses: the input's meter.
using HandedOn = std::function<void(std::span<const float> samples, std::uint32_t channels)>;
using SeekCell = std::shared_ptr<std::atomic<std::uint64_t>>;

// What one reader shares with the control thread and the interface.
struct ReaderLinks {
  SharedFlag stop;   // set once, when the reader's handle is released
  SeekCell seek;     // a frame to go to; the reader swaps NO_SEEK back in
  SharedFlag loop;   // rewind at the end instead of pausing
  SharedFlag pause;  // set by the control thread, and by the reader at the end of the file
  std::shared_ptr<EventEmitter> app;
  std::shared_ptr<ReaderClock> clock;  // the system clock unless a test gives another
  HandedOn handed_on;                  // may be empty
  // Runs first on the reader thread, may be empty: the pipeline raises the thread's priority
  // there, so that a machine busy with ordinary work does not hold the reader back.
  std::function<void()> prepare_thread;
};

// Emits one "audio://audio_file_progress" event; a failed emission is ignored.
// How long consumers playing `rate` frames a second need to take `excess` more samples of
// `channels`-sample frames, within [DRAIN_WAIT_MIN, DRAIN_WAIT_MAX]: the reader sleeps that long
// instead of polling, so a waiting reader wakes a few times per block the consumers take.
std::chrono::nanoseconds drain_wait(std::size_t excess, std::uint32_t rate, std::uint32_t channels) noexcept;

// Frames the consumers take out of their rings at a time: one block of the output graphs.
inline constexpr std::size_t CONSUMER_BLOCK_FRAMES = 1024;
// The wait while `excess` samples more than the mark are queued: the consumers take whole
// blocks, so the queue falls below the mark only once the blocks that cover the excess have
// gone; waking earlier finds it where it was. drain_wait of those blocks.
std::chrono::nanoseconds back_pressure_wait(std::size_t excess, std::uint32_t rate, std::uint32_t channels) noexcept;

// A reader that ends with `failure` sends it as "error" in its last event (stopped true).
void emit_progress(EventEmitter& app, const std::string& node_id, std::uint64_t frames, std::uint64_t total_frames,
                   std::uint32_t sample_rate, std::uint32_t channels, bool stopped, bool paused,
                   const error::AppError* failure = nullptr);

// Seeks the opened file to `frame` as exactly as the container allows, then resets the
// decoder; a failed seek is logged and decoding goes on from where the file stands.
void do_seek(OpenedDecoder& decoder, std::uint64_t frame);

// The reader thread's work: opens the file, then plays until the stop flag is set; its sleeps
// end early once `woken` is requested, as it is with the stop flag. Returns the error that ended
// it early ("open …", "unsupported format …", "read packet: …", …).
std::expected<void, error::AppError> run(const std::string& node_id, const std::string& path,
                                         input_bridge::BroadcastRx fanout, const ReaderLinks& links,
                                         clock::StopSignal& woken);

// Spawns the owned thread "audio-file:{path}" that runs `run` and logs how it failed; a failure
// thrown from decoding ends the reader with its last event as a returned one would. Asking the
// thread to stop sets `links.stop`. Fails with "spawn audio file reader: {}" when no thread can
// be started.
std::expected<lib::OwnedThread, error::AppError> start_audio_file_reader(std::string node_id, std::string path,
                                                                    input_bridge::BroadcastRx fanout,
                                                                    ReaderLinks links);

}  // namespace tavrin::audio::pipeline::file_reader
