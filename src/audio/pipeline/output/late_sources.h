#pragma once

// Waits of a clock-paced output for the audio-file readers of a graph that reads nothing else.

#include <atomic>
#include <chrono>

#include "audio/clock/time_source.h"

namespace tavrin::audio::pipeline::output {

inline constexpr std::chrono::milliseconds FILE_SOURCE_POLL{1};

// How a wait for a graph's late sources ended.
enum class SourcesWait { Ready, TimedOut, Stopped };

// Waits, polling every FILE_SOURCE_POLL, until the graph's file sources are no longer late, `until`
// has come or `stop` (when given) is set. A graph that reads anything else is ready at once.
template <typename G>
SourcesWait wait_for_file_sources(const G& graph, clock::TimeSource& time, clock::Instant until,
                                  const std::atomic<bool>* stop = nullptr) noexcept {
  if constexpr (requires { file_sources_late(graph); }) {
    while (file_sources_late(graph)) {
      if (time.now() >= until) return SourcesWait::TimedOut;
      if (stop != nullptr && stop->load(std::memory_order_acquire)) return SourcesWait::Stopped;
      time.sleep_for(FILE_SOURCE_POLL);
    }
  }
  return SourcesWait::Ready;
}

}  // namespace tavrin::audio::pipeline::output
