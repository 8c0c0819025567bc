#pragma once

// Waits of a clock-paced output for sources whose audio is late: the audio-file readers of a
// graph that reads nothing else, and network receivers whose peer's audio has not come yet.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "audio/clock/system_clock_ticker.h"
#include "audio/clock/time_source.h"
#include "audio/pipeline/worker/dsp_worker.h"

namespace tavrin::audio::pipeline::output {

// A reader that delivers nothing at all for FILE_SOURCE_SILENCE_LIMIT while an output waits for
// it (a read that never returns) ends that wait as starved; a recording then ends with
// FILE_SOURCE_STARVED_TEXT.
inline constexpr std::chrono::seconds FILE_SOURCE_SILENCE_LIMIT{30};
inline constexpr std::string_view FILE_SOURCE_STARVED_TEXT = "an audio file input delivered nothing for 30 s";
inline constexpr std::chrono::milliseconds FILE_SOURCE_POLL{1};

// How a wait for a graph's late sources ended.
enum class SourcesWait { Ready, TimedOut, Starved, Stopped };

// Waits, polling every FILE_SOURCE_POLL, until the graph's file sources are no longer late,
// `until` (when given) has come, they have delivered nothing for FILE_SOURCE_SILENCE_LIMIT, or
// `stop` (when given) is set. A graph that reads anything else is ready at once.
template <typename G>
SourcesWait wait_for_file_sources(const G& graph, clock::TimeSource& time, std::optional<clock::Instant> until,
                                  const std::atomic<bool>* stop = nullptr) noexcept {
  if constexpr (requires {
                  file_sources_late(graph);
                  file_sources_held(graph);
                }) {
    std::size_t held = file_sources_held(graph);
    clock::Instant starved_at = time.now() + FILE_SOURCE_SILENCE_LIMIT;
    while (file_sources_late(graph)) {
      const clock::Instant now = time.now();
      if (until && now >= *until) return SourcesWait::TimedOut;
      if (stop != nullptr && stop->load(std::memory_order_acquire)) return SourcesWait::Stopped;
      if (const std::size_t delivered = file_sources_held(graph); delivered != held) {
        held = delivered;
        starved_at = now + FILE_SOURCE_SILENCE_LIMIT;
      } else if (now >= starved_at) {
        return SourcesWait::Starved;
      }
      time.sleep_for(FILE_SOURCE_POLL);
    }
  }
  return SourcesWait::Ready;
}

// Waits, polling every FILE_SOURCE_POLL, while one of the graph's network receivers is short of
// audio that is late, until `until` has come or `stop` is set. A graph without receivers is ready
// at once.
template <typename G>
SourcesWait wait_for_receivers(const G& graph, clock::TimeSource& time, clock::Instant until,
                               const std::atomic<bool>& stop) noexcept {
  if constexpr (requires { receivers_short(graph); }) {
    while (receivers_short(graph)) {
      if (time.now() >= until) return SourcesWait::TimedOut;
      if (stop.load(std::memory_order_acquire)) return SourcesWait::Stopped;
      time.sleep_for(FILE_SOURCE_POLL);
    }
  }
  return SourcesWait::Ready;
}

// How long an output's clock waits after a tick for its late sources, past the tick's due time.
struct LatePatience {
  // For the file sources of a graph that reads nothing else; none: for as long as they still
  // deliver (a recording, bound to no device or peer's time).
  std::optional<clock::Nanos> files;
  // For network receivers whose audio is late; none: not waited for.
  std::optional<clock::Nanos> receivers;
};

// Whether the graph reads audio files and nothing else; a graph that cannot tell does not.
template <typename G>
bool graph_reads_only_files(const G& graph) noexcept {
  if constexpr (requires { reads_only_files(graph); }) {
    return reads_only_files(graph);
  } else {
    return false;
  }
}

// An output's clock that after each tick also waits for the graph's late sources, within its
// patience. The time it waits is made up afterwards as a late tick: the ticker runs the missed
// blocks back to back, as far as its catch-up allows. A graph of nothing but files waited for
// without bound (a recording's) is bound to no time but its clock's: the clock keeps every tick it
// owes, however late its thread or its reader let it fall, and makes all of it up from what the
// reader delivers; a thread held past the catch-up (a plugin's call waited for up to its bound
// of a second, on a loaded machine) would otherwise cut that much from the recording.
template <typename G>
class LateSourceWait final : public clock::ClockSource {
 public:
  LateSourceWait(clock::SystemClockTicker& clock, worker::DspWorker<G>& worker, clock::TimeSource& time,
                 LatePatience patience) noexcept
      : clock_(clock), worker_(worker), time_(time), patience_(patience), catch_up_(clock.max_catch_up()) {}

  bool wait_for_tick(const std::atomic<bool>& stop) noexcept override {
    if (!patience_.files)
      clock_.set_max_catch_up(graph_reads_only_files(worker_.graph()) ? clock::Nanos::max() : catch_up_);
    if (!clock_.wait_for_tick(stop)) return false;
    // The deadline after a tick is the next one's: this tick fell due a period before it.
    const clock::Instant due = clock_.deadline().value_or(time_.now()) - clock_.period();
    std::optional<clock::Instant> files_until;
    if (patience_.files) files_until = due + *patience_.files;
    const SourcesWait waited = wait_for_file_sources(worker_.graph(), time_, files_until, &stop);
    if (waited == SourcesWait::Starved) starved_ = true;
    if (waited == SourcesWait::Stopped) return false;
    if (!patience_.receivers) return true;
    return wait_for_receivers(worker_.graph(), time_, due + *patience_.receivers, stop) != SourcesWait::Stopped;
  }
  std::uint32_t sample_rate() const noexcept override { return clock_.sample_rate(); }
  // Whether a wait ended because the file sources delivered nothing for
  // FILE_SOURCE_SILENCE_LIMIT.
  bool starved() const noexcept { return starved_; }

 private:
  clock::SystemClockTicker& clock_;
  worker::DspWorker<G>& worker_;
  clock::TimeSource& time_;
  LatePatience patience_;
  clock::Nanos catch_up_;  // the clock's own, for any other graph
  bool starved_ = false;
};

}  // namespace tavrin::audio::pipeline::output
