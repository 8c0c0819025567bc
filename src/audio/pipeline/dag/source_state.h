#pragma once

// The runtime state of one graph source (a capture ring, an audio-file ring or a cut tap): turns
// a ring filled at the producer's pace into exactly one block per output block, staging and
// resampling the samples, trimming an overlong queue with a short crossfade, zero-filling a
// starved source while counting why, honouring pause and reset, applying the input volume and
// meter, and copying the block into the per-handle ports.
//
// Built by the graph compiler; stepped by the output worker once per block, before any effect.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/clock/time_source.h"
#include "audio/effects/level_meter.h"
#include "audio/pipeline/dag/port.h"
#include "audio/pipeline/dag/source_stats.h"
#include "audio/pipeline/dag/staging_buffer.h"
#include "audio/resample/multi_resampler.h"
#include "audio/streams/atomic_f32.h"
#include "audio/streams/spsc_ring.h"

namespace tavrin::audio::pipeline::dag {

// Zeros within this long after the last samples count as an xrun, later ones as a stall.
inline constexpr std::chrono::nanoseconds XRUN_WINDOW = std::chrono::milliseconds(150);
// Frames one refill step moves without a resampler.
inline constexpr std::size_t REFILL_FRAMES = 256;
// Frames a trim drops at most, and the frames of its crossfade.
inline constexpr std::size_t TRIM_DROP_FRAMES = 64;
inline constexpr std::size_t TRIM_FADE_FRAMES = 32;
// Blocks in a row (about a third of a second) that a live source of a speaker must begin with a
// block more than it takes before that block is dropped: a backlog that lasts is delay, one that
// comes and goes is the capture's phase in the device cycle.
inline constexpr std::uint32_t STANDING_BACKLOG_BLOCKS = 16;

struct SourceState {
  std::string name;              // the source field of its log records
  std::vector<float> pending;    // taken from the ring (or made by a trim), not yet staged
  std::vector<float> crossfade;  // scratch of one trim
  std::vector<float> chunk_out;  // output of one refill step
  std::vector<float> block;      // 1024 x channels: this block
  std::vector<Port> ports;
  std::optional<resample::MultiResampler> resampler;  // when the source rate differs from the output's
  std::optional<effects::level_meter::MeterHandle> meter;
  clock::Instant last_data;  // when samples were last taken from the ring
  streams::SampleConsumer ring;
  StagingBuffer staging;
  std::shared_ptr<streams::AtomicF32> volume;  // 1.0 unity; written by the control side
  SourceStats stats;
  std::size_t channels = 2;                   // never 0
  std::size_t target = 0;                     // samples one output block consumes: frames per block x channels
  std::shared_ptr<std::atomic<bool>> paused;  // none when null
  std::shared_ptr<std::atomic<std::uint64_t>> reset_generation;  // none when null
  std::uint64_t seen_generation = 0;
  bool trim = false;
  // Fed by a producer that keeps its own real-time pace (a capture, another output's graph)
  // rather than one that waits for room in the ring, as an audio-file reader does.
  bool live = true;
  bool online = false;  // "source online" written
  std::string input;    // the graph input it reads; empty for a cut tap
  // Taken over from the source this one replaced at a swap: the old source's ring. While
  // `leading`, the samples of the input this ring cannot give yet, from `play_position` on (where
  // the next one played stands in the input's stream), are read from it (see take_over).
  streams::SampleConsumer lead_in;
  bool leading = false;
  std::int64_t play_position = 0;

  // RT (output worker): no allocation, lock, logging or wait, beyond the INFO "source online" once
  // per source and the WARN "resampler chunk failed".
  // Fills `block` and the ports for the next output block; `now` is the block's time.
  void step(clock::Instant now) noexcept;

  // RT: drops everything queued and staged and silences the block and ports; counts nothing.
  void flush() noexcept;

  // RT: drops all but the newest block's worth of what the ring holds, counted as consumed
  // (it was taken off the ring, not lost to a fault).
  void drop_backlog() noexcept;
  // RT, before a block of a device-paced output: counts the block when it begins with two blocks
  // or more queued (one more than it takes); after STANDING_BACKLOG_BLOCKS such blocks in a row
  // drops all but one block of the backlog with a TRIM_FADE_FRAMES crossfade over the cut. True
  // when it dropped.
  bool keep_backlog_short() noexcept;

  std::uint32_t standing_blocks = 0;  // consecutive blocks begun with a standing backlog

  // RT (output worker, at the swap that replaces `old`'s graph by this one's): goes on where `old`
  // stopped. Both rings are fed by the same input, which stamps each with where its samples
  // stand in the input's stream; so the old one holds, ahead of this one's first sample, exactly
  // what the old graph had yet to play: that is read first, after what the old source had
  // staged; or, when the old graph has played past this ring's start, that much of this ring is
  // skipped. The positions, not how much each ring holds, decide: the producer writes the rings
  // one after the other, and may be anywhere between two of those writes now. Nothing is
  // allocated or freed (the old source keeps this one's empty buffers and goes back to the
  // control thread with its graph).
  void take_over(SourceState& old) noexcept;

 private:
  void trim_queue(clock::Instant now) noexcept;
  // Takes TRIM_FADE_FRAMES of old audio, skips `drop` samples and blends the next
  // TRIM_FADE_FRAMES over the old ones into the tail of `pending`; the ring must hold them all.
  // Returns the samples taken off the ring.
  std::size_t cut_with_fade(std::size_t drop) noexcept;
  void refill(clock::Instant now) noexcept;
  // Takes into `out` what comes before this ring's next sample from the old ring, skipping what
  // this ring holds that the old graph has already played; ends the lead-in once this ring
  // can go on.
  std::size_t take_lead_in(std::span<float> out) noexcept;
  // Moves up to `n` samples from the ring to the end of `to`; counts them as consumed.
  std::size_t take_from_ring(std::vector<float>& to, std::size_t n, clock::Instant now) noexcept;
};

}  // namespace tavrin::audio::pipeline::dag
