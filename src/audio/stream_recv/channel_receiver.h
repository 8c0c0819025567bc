#pragma once

// The graph-side reader of an inbound network source (a LAN receiver, a WebRTC session or a
// text-to-speech session), made from the consumer handle its registry gave.
//
// Once per output block, mix_block decides per group of channels (one peer's) whether the group
// plays, waits to fill its jitter buffer, has run dry, or carries too much latency (a channel
// that stalls or trickles while its siblings have their fill is left out instead); it resamples
// one chunk per playing channel and sums them into the block. An adaptive receiver (every
// output but a file recording) moves its target depth with the network's jitter and corrects
// clock drift through a playback-rate factor close to 1. channel and prefix_mix then hand out
// single channels or single peers of the same block.
//
// Lives on one output worker; never waits: when the registry holds the tap map, mix_block
// repeats the previous block and the single-channel reads are silent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/stream_recv/consumer_handle.h"

namespace tavrin::audio::stream_recv {

// One group's part in one block.
struct GroupPlan {
  std::uint64_t group_key = 0;
  std::size_t min_avail = 0;  // smallest queued depth over the group's taps taking part
  std::size_t max_need = 0;   // largest resampler need over them
  std::size_t max_avail = 0;  // largest queued depth over them, newcomers left out
  std::uint32_t oldest = 0;   // largest age over them
  std::size_t drop_count = 0;
  bool all_started = false;
  bool is_waiting = false;   // filling its buffer: silent
  bool is_underrun = false;  // playing but unable to feed its resamplers
};

class ChannelReceiver {
 public:
  // Takes over the registration; reserves channel_count × 1024 samples for the copy of the
  // last block (0 for network sources, whose copy grows once with the first block).
  static ChannelReceiver new_with_channels(ConsumerHandle handle, std::size_t channel_count);

  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;

  // RT (output worker): no blocking lock, logging or wait. Allocates only when the block is
  // longer than any before it, when more than 8 groups play, or when a resampler needs more
  // than 4096 input samples.
  // Overwrites `out` with the sum of the playing channels; each resampled sample is held for
  // max(1, n / 1024) consecutive samples of the n-sample block.
  void mix_block(std::span<float> out) noexcept;
  // RT (output worker): no allocation, blocking lock, logging or wait.
  // Zeroes `out`, then adds every channel whose key begins with `prefix` (same holding).
  void prefix_mix(std::string_view prefix, std::span<float> out) noexcept;
  // RT (output worker): no allocation, blocking lock, logging or wait.
  // Zeroes `out`, then writes the channel of exactly `key`: each sample held over its frames
  // when `out` holds 2048 samples or more, copied unchanged otherwise.
  void channel(std::string_view key, std::span<float> out) noexcept;

  // RT (output worker): no allocation, blocking lock, logging or wait.
  // Whether a channel that plays (started, still fed, not left out as lagging) holds less than
  // its next block takes: the block would be silence in place of audio that is late, not gone. A
  // consumer that may fall behind its clock (a recording) can wait for it. False while the
  // registry holds the tap map, and once a short channel has faded out.
  bool short_of_audio() const noexcept;

  // RT (output worker, at a graph swap): gives up the demand hold; a receiver without one no
  // longer counts as a listener. Does nothing the second time.
  void release_demand() noexcept { handle_.demand_lease.release(); }
  bool holds_demand() const noexcept { return handle_.demand_lease.holds(); }

  std::uint32_t target() const noexcept { return handle_.target_cell->load(std::memory_order_relaxed); }
  float rate_factor() const noexcept { return handle_.rate_cell->load(); }

 private:
  explicit ChannelReceiver(ConsumerHandle handle) : handle_(std::move(handle)) {}

  GroupPlan* plan_of(std::uint64_t group) noexcept;
  void survey(std::uint32_t target) noexcept;
  void judge_lag(std::uint32_t target) noexcept;
  void classify(std::uint32_t target) noexcept;
  void align_cuts() noexcept;
  std::uint32_t adapt(std::uint32_t target) noexcept;
  void drift(std::size_t depth, std::uint32_t target) noexcept;
  void count_underrun() noexcept;
  void play(PlaybackTap& tap, std::span<float> out, std::size_t stretch) noexcept;

  ConsumerHandle handle_;
  std::uint64_t seen_generation_ = 0;
  std::uint64_t min_seen_ = UINT64_MAX;
  double smoothed_depth_ = -1.0;
  std::vector<float> last_block_;
  std::vector<GroupPlan> group_plans_;  // room for 8
  std::uint32_t healthy_blocks_ = 0;
  std::uint32_t underrun_events_ = 0;
  bool has_played_ = false;
  // Per group (up to 8), the window over which its least depth is watched for latency to give
  // back (see BufferPolicy::give_back_blocks).
  struct GiveBack {
    std::uint64_t group = 0;
    std::uint32_t blocks = 0;
    std::size_t least = SIZE_MAX;
  };
  std::array<GiveBack, 8> give_back_{};
  std::size_t give_back_groups_ = 0;
};

}  // namespace tavrin::audio::stream_recv
