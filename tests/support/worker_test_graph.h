#pragma once

// For tests only: a compiled-graph stand-in whose blocks are known in advance. Graphs made from
// one Stream continue one another: the stream's position is shared, so a swap shows up as a
// change of graph id and never as a jump in the signal.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "audio/streams/spsc_ring.h"

namespace tavrin::audio::pipeline::worker::testing {

inline constexpr std::size_t FRAMES = 1024;

// What happened to the graphs of one test.
struct GraphEvents {
  std::atomic<int> released{0};  // release_demand_holds calls
  std::atomic<int> backlog_drops{0};               // drop_live_backlog calls
  std::atomic<std::uint64_t> dropped_at_frame{0};  // the stream position at the last of them
  std::mutex mutex;
  std::vector<std::pair<int, std::thread::id>> freed;  // graph id and freeing thread; guarded by mutex

  std::vector<std::pair<int, std::thread::id>> freed_now() {
    std::lock_guard lock(mutex);
    return freed;
  }
};

struct Stream {
  std::shared_ptr<std::uint64_t> position = std::make_shared<std::uint64_t>(0);  // frames; worker only
  std::shared_ptr<GraphEvents> events = std::make_shared<GraphEvents>();
};

// The value of channel `channel` at stream frame `frame` from graph `id` (below 1000): a tone in
// [-0.9, 0.9] whose level tells the graphs apart.
inline float test_sample(std::uint64_t frame, std::size_t channel, int id) {
  const float level = 0.2f + 0.0007f * static_cast<float>(id % 1000);
  const float phase = static_cast<float>((frame * (channel + 1)) % 480) / 480.0f;
  return level * std::sin(6.2831853f * phase);
}

class TestGraph {
 public:
  TestGraph(Stream stream, int id, std::uint64_t channels_, std::uint32_t sample_rate_ = 48000)
      : channels(channels_), sample_rate(sample_rate_), stream_(std::move(stream)), id_(id) {}
  // Reads its blocks from a ring (as a graph source does) instead of making them.
  TestGraph(Stream stream, int id, std::uint64_t channels_, streams::SampleConsumer source)
      : TestGraph(std::move(stream), id, channels_) {
    source_ = std::move(source);
  }
  TestGraph(TestGraph&& other) noexcept = default;
  TestGraph& operator=(TestGraph&&) = delete;
  ~TestGraph() {
    if (!stream_.events) return;  // moved from
    std::lock_guard lock(stream_.events->mutex);
    stream_.events->freed.emplace_back(id_, std::this_thread::get_id());
  }

  int id() const noexcept { return id_; }

  void process_block(std::span<float> out) noexcept {
    const std::size_t ch = static_cast<std::size_t>(channels);
    if (source_.attached()) {
      const std::size_t got = source_.pop(out.first(std::min(out.size(), FRAMES * ch)));
      for (std::size_t i = got; i < out.size(); ++i) out[i] = 0.0f;
    } else {
      for (std::size_t f = 0; f < FRAMES; ++f)
        for (std::size_t c = 0; c < ch && f * ch + c < out.size(); ++c)
          out[f * ch + c] = test_sample(*stream_.position + f, c, id_);
    }
    *stream_.position += FRAMES;
  }

  friend void release_demand_holds(TestGraph& graph) noexcept { graph.stream_.events->released.fetch_add(1); }
  friend void drop_live_backlog(TestGraph& graph) noexcept {
    graph.stream_.events->dropped_at_frame.store(*graph.stream_.position);
    graph.stream_.events->backlog_drops.fetch_add(1);
  }
  // At least one source, and every source holding two blocks or more; an audio file's ring never
  // counts (see sources_backlogged).
  friend bool sources_backlogged(const TestGraph& graph) noexcept {
    return !graph.file_fed && graph.source_.attached() && graph.source_.queued() >= 2 * FRAMES * graph.channels;
  }

  // Whether its ring stands for an audio file's (see file_sources_late).
  friend bool file_sources_late(const TestGraph& graph) noexcept {
    return graph.file_fed && graph.source_.attached() && graph.source_.producer_alive() &&
           graph.source_.queued() < FRAMES * graph.channels;
  }

  // Whether it reads nothing but its audio-file ring (see reads_only_files).
  friend bool reads_only_files(const TestGraph& graph) noexcept { return graph.file_fed && graph.source_.attached(); }

  // What its audio-file ring holds (see file_sources_held).
  friend std::size_t file_sources_held(const TestGraph& graph) noexcept {
    return graph.file_fed ? graph.source_.queued() : 0;
  }

  // Whether its ring stands for a network receiver's that is short of its next block (see
  // receivers_short).
  friend bool receivers_short(const TestGraph& graph) noexcept {
    return graph.receiver_fed && graph.source_.attached() && graph.source_.producer_alive() &&
           graph.source_.queued() < FRAMES * graph.channels;
  }

  // The frames its sources have padded with silence (see padded_frames); none: 0.
  friend std::uint64_t padded_frames(const TestGraph& graph) noexcept {
    return graph.padded ? graph.padded->load(std::memory_order_relaxed) : 0;
  }

  std::uint64_t channels;
  std::uint32_t sample_rate;
  bool file_fed = false;      // its ring is fed by an audio file's reader
  bool receiver_fed = false;  // its ring is fed by a network peer
  std::shared_ptr<std::atomic<std::uint64_t>> padded{};

 private:
  Stream stream_;
  int id_;
  streams::SampleConsumer source_;
};

}  // namespace tavrin::audio::pipeline::worker::testing
