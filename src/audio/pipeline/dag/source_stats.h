#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tavrin::audio::pipeline::dag {

// The counters of one graph source, shared by the compiled graph (which writes them once per
// block) and the source's description on the control side (read by the xrun thread and the
// latency query). Copies share the cells.
struct SourceStats {
  using Cell = std::shared_ptr<std::atomic<std::uint64_t>>;

  Cell xrun_samples;        // zero-filled although data came within the last 150 ms
  Cell stalled_samples;     // zero-filled after more than 150 ms without data
  Cell trimmed_samples;     // removed from an overfull queue
  Cell consumed_samples;    // taken from the ring
  Cell ring_level_samples;  // gauge: queued in the ring at the end of the block
  // Zero-filled after the source's first audio while its producer still runs (not paused, not
  // ended, not at the end of its file): audio that did not arrive in time, heard or recorded as
  // silence.
  Cell padded_samples;

  // Six fresh cells at 0.
  static SourceStats make();
};

inline SourceStats SourceStats::make() {
  auto cell = [] { return std::make_shared<std::atomic<std::uint64_t>>(0); };
  return {cell(), cell(), cell(), cell(), cell(), cell()};
}

}  // namespace tavrin::audio::pipeline::dag
