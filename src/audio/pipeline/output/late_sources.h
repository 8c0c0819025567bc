#pragma once

// Waits of a clock-paced output for the audio-file readers of a graph that reads nothing else.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "audio/clock/time_source.h"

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

}  // namespace tavrin::audio::pipeline::output
