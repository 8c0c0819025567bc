#pragma once

// Fans one input's samples (a capture stream or an audio-file reader) out to the sample rings
// of every output graph that uses it, while both sides run.
//
// Two halves, made together by broadcast_channel():
// - BroadcastTx, the control half, lives on the pipeline control thread: add() attaches a
//   consumer ring's writing end, remove() detaches one.
// - BroadcastRx, the audio half, moves into the one thread that produces the samples. It picks
//   the changes up through a command ring without locks or allocation.
// The halves share nothing but two SPSC rings: commands (control -> audio) and returns
// (audio -> control), which carries departing consumers back so that the control thread, not
// the real-time thread, frees them. The control half drains returns on every add() and
// remove(), and whenever its owner calls drain_returns(); the audio half frees a departing
// consumer itself only if the return ring is full.
//
// The bridge moves interleaved f32 samples and knows no rates; the producers tell it the frame
// width so that a ring is never left holding part of a frame.

#include "audio/streams/spsc_ring.h"
#include "error/app_error.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace tavrin::audio::input_bridge {

inline constexpr std::size_t SLOT_COUNT = 32;
// Commands wait in their ring until the input's own thread takes them: a paused file's reader
// every 10 ms, and a loaded machine may leave it unscheduled for half a second, while each edit
// that swaps an output gives two (the new consumer's add, the old one's retire). 128 failed the
// tenth of ten quick edits of seven outputs that way ("input broadcast cmd queue full"). The
// return ring holds at least as many, so that the input's thread never frees one itself.
inline constexpr std::size_t COMMAND_RING_CAPACITY = 1024;
inline constexpr std::size_t RETURN_RING_CAPACITY = COMMAND_RING_CAPACITY;

// Per-consumer counters shared between the audio half (writer) and the caller of add()
// (reader); copies share the cells. Only ever increased.
struct CaptureStats {
  std::shared_ptr<std::atomic<std::uint64_t>> pushed;   // samples written into the consumer's ring
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;  // capture samples that did not fit (capture path only)

  static CaptureStats make();
};

// How a consumer's ring starts when it joins a bridge whose producer already runs.
enum class Join : std::uint8_t {
  Empty,  // with nothing queued
  // File-reader path: in step with the consumers already there. A reader paced by its fullest
  // consumer would otherwise keep the newcomer at no lead at all, and every late wake-up of the
  // reader would starve it; and a newcomer whose output has not started yet would, as the
  // fullest, hold the reader back until the others ran dry.
  InStep,
};

// Silence a consumer joining in step is first given, in frames. Once it has taken half of it
// (more than a speaker worker queues before its device first asks) its output is playing: it
// is topped up with silence to the fullest consumer's queue and fed from then on.
inline constexpr std::size_t JOIN_SILENCE_FRAMES = 8192;

// Where a consumer joining in step stands.
enum class Joining : std::uint8_t { No, Unprimed, Primed };

// A consumer as the audio half holds it.
struct Attached {
  streams::SampleProducer producer;
  CaptureStats stats;
  Joining joining = Joining::No;  // not No: neither fed nor counted by max_queued
  // On its way out (retire): the file-reader path feeds it only as far as it has room and
  // leaves it out of the pacing. The capture path feeds it as any other.
  bool retiring = false;
  std::string output;      // the id of the output whose graph reads it, for the log
  bool told_loss = false;  // its first lost frames have been logged
};

struct AddCmd {
  streams::SampleProducer producer;
  CaptureStats stats;
  std::size_t slot;
  Join join = Join::Empty;
  std::string output;
};
struct RemoveCmd {
  std::size_t slot;
  bool retire_only = false;  // marks the consumer as on its way out and leaves it attached
};
using BroadcastCmd = std::variant<AddCmd, RemoveCmd>;

class BroadcastRx;

// Control half. Not thread-safe: the control thread alone uses it.
class BroadcastTx {
 public:
  // Attaches the writing end of a consumer's ring (the output graph keeps the reading end) in
  // the lowest free slot; returns the slot and the consumer's stats. Errors: all 32 slots in use
  // -> validation "input broadcast slots exhausted"; command ring full -> stream "input broadcast
  // cmd queue full". On error the offered ring is released here and nothing changes. `join`
  // says how the ring starts; `output` names the output that reads it in the log.
  std::expected<std::pair<std::size_t, CaptureStats>, error::AppError> add(streams::SampleProducer producer,
                                                                           Join join = Join::Empty,
                                                                           std::string output = {});

  // Detaches the consumer in `slot`. A slot out of range or not in use: success, nothing
  // queued. Command ring full: stream "input broadcast cmd queue full", the slot stays in use.
  std::expected<void, error::AppError> remove(std::size_t slot);

  // Marks the consumer in `slot` as on its way out, its successor already attached: the
  // file-reader path then stops waiting for it and pacing itself by it, so that the successor's
  // ring fills at once while this one still plays what it holds, and goes on feeding it only as
  // far as it has room. remove() follows once its reader has stopped. A slot out of range or not
  // in use: success, nothing queued. Command ring full: stream "input broadcast cmd queue full",
  // nothing changes.
  std::expected<void, error::AppError> retire(std::size_t slot);

  // Whether the control side considers `slot` occupied (it runs ahead of the audio half).
  bool in_use(std::size_t slot) const noexcept { return slot < SLOT_COUNT && in_use_[slot]; }

  // Frees, here, every consumer the audio half has handed back.
  void drain_returns() noexcept;

  // False once the audio half is gone (its capture or reader thread has ended): nothing applies
  // commands or feeds the consumers any more.
  bool receiver_alive() const noexcept { return commands_.consumer_alive(); }

 private:
  friend std::pair<BroadcastTx, BroadcastRx> broadcast_channel();
  BroadcastTx(streams::RingProducer<BroadcastCmd> commands, streams::RingConsumer<Attached> returns)
      : commands_(std::move(commands)), returns_(std::move(returns)) {}

  std::array<bool, SLOT_COUNT> in_use_{};
  streams::RingProducer<BroadcastCmd> commands_;
  streams::RingConsumer<Attached> returns_;
};

// Audio half. Owned by exactly one producing thread.
class BroadcastRx {
 public:
  // Applies every queued command. A departing consumer goes into the return ring (or is
  // released here when that is full).
  // RT (capture callback): no allocation, lock or logging; frees nothing while returns has room.
  void apply_commands() noexcept;

  // RT (capture callback). Applies commands, then pushes `samples` (frames of `channels`
  // samples) into every occupied slot as whole frames, never waiting: what does not fit is
  // added to the slot's `dropped` and to health CAPTURE_RING_OVERRUN_SAMPLES. Consumers whose
  // reader has gone still get written to until removed.
  void capture_push(std::span<const float> samples, std::size_t channels) noexcept;

  // File-reader path, not real-time: writes `samples` into every active consumer. One consumer
  // never holds back another: once some active consumer has taken the whole block, each that has
  // no room for the rest loses it (counted in its `dropped` and in health FANOUT_DROPPED_SAMPLES,
  // logged once per consumer with its output's id). Only while none can take it all does the
  // call sleep `poll_interval` and try again, until each has all of it, leaves or its reader goes
  // away. Either stop flag set makes it return at once. Writes are whole frames of `channels`
  // samples, so an early return never splits a frame. Consumers that joined InStep get their
  // silence first (counted in `pushed`) and no block until they play; one that joins while the
  // call waits gets the next block at the earliest. A retiring consumer gets what fits, is never
  // waited for and loses nothing to the counters.
  void broadcast_blocking(std::span<const float> samples, std::size_t channels, const std::atomic<bool>& stop_a,
                          const std::atomic<bool>& stop_b, std::chrono::nanoseconds poll_interval);

  // File-reader path: says on every consumer's ring that what it was given is all there is for
  // now (the end of the file), so that its source neither waits for more nor counts the rest
  // of its block as audio that came late. The next broadcast_blocking clears it first.
  void set_at_end() noexcept;

  // After applying commands, the most samples waiting in any active consumer's ring; none when
  // no active consumer is attached. An active consumer's reading end still exists, it is not
  // joining in step and not retiring.
  std::optional<std::size_t> max_queued() noexcept;
  // The same for the fewest: what the file reader paces itself by, so that a consumer that has
  // stopped taking (a speaker whose device went away, a graph slower than real time) cannot
  // starve the others: its ring fills up, and from then on it loses what it cannot take.
  std::optional<std::size_t> least_queued() noexcept;

 private:
  friend std::pair<BroadcastTx, BroadcastRx> broadcast_channel();
  BroadcastRx(streams::RingConsumer<BroadcastCmd> commands, streams::RingProducer<Attached> returns)
      : commands_(std::move(commands)), returns_(std::move(returns)) {}

  void park(std::optional<Attached>& leaving) noexcept;
  void give_leads(std::size_t frame) noexcept;

  std::array<std::optional<Attached>, SLOT_COUNT> slots_;
  // Samples of the input offered so far: where the next one stands in its stream. Every ring
  // is stamped with it before each write (what a ring lost moves its stamp on), so that a graph
  // swapped in can line its ring up with its predecessor's (SampleConsumer::stream_position).
  std::uint64_t position_ = 0;
  streams::RingConsumer<BroadcastCmd> commands_;
  streams::RingProducer<Attached> returns_;
};

// A new bridge: 32 empty slots, command and return rings of 128. Cannot fail.
std::pair<BroadcastTx, BroadcastRx> broadcast_channel();

}  // namespace tavrin::audio::input_bridge
