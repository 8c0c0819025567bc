#pragma once

// Guard that holds a worker thread at real-time priority: promote() on the thread itself,
// destruction (on that same thread) lowers it again. A refused promotion is logged and leaves
// an empty guard; the thread goes on at normal priority either way.

#include "audio/pipeline/output/rt_priority.h"
#include "audio/pw/handles.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace tavrin::audio::pipeline::output {

// The buffer promotion is asked for: one engine block.
inline constexpr std::uint32_t RT_BUFFER_FRAMES = 1024;

class RtThread {
 public:
  // Logs "worker thread promoted to real-time" (worker) or "real-time promotion failed, running
  // at normal priority" (worker, error). Not for use on a thread that is already real-time
  // critical: it talks to RealtimeKit first.
  static RtThread promote(std::string_view worker, std::uint32_t sample_rate);
  static RtThread promote(std::string_view worker, std::uint32_t sample_rate, const RtSettings& settings);

  RtThread() = default;
  RtThread(RtThread&& other) noexcept : grant_(std::exchange(other.grant_, std::nullopt)) {}
  RtThread& operator=(RtThread&&) = delete;
  RtThread(const RtThread&) = delete;
  RtThread& operator=(const RtThread&) = delete;
  // Demotes when promoted; logs "real-time demotion failed" (error) if that fails.
  ~RtThread();

  bool promoted() const noexcept { return grant_.has_value(); }
  // Forgets the grant without demoting: for a promoted thread that has ended or can no longer be
  // reached.
  void abandon() noexcept { grant_.reset(); }

 private:
  explicit RtThread(std::optional<RtGrant> grant) : grant_(grant) {}

  std::optional<RtGrant> grant_;
};

// Holds the data-loop thread of a PipeWire connection at real-time priority while it lives: that
// thread, not the one running the main loop, wakes for each of the server's cycles (and runs the
// process callback of a real-time stream), so at ordinary priority a loaded machine makes it miss
// whole cycles. Made before the stream connects and dropped before the connection goes, on the
// connection's own thread.
class DataLoopRt {
 public:
  DataLoopRt(const pw::Connection& connection, std::string_view worker, std::uint32_t sample_rate);
  DataLoopRt(const DataLoopRt&) = delete;
  DataLoopRt& operator=(const DataLoopRt&) = delete;
  ~DataLoopRt();

  bool promoted() const noexcept { return rt_ && rt_->promoted(); }

 private:
  const pw::Connection& connection_;
  std::unique_ptr<RtThread> rt_;
};

}  // namespace tavrin::audio::pipeline::output
