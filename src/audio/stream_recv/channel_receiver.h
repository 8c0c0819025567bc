#pragma once

// The graph-side reader of an inbound network source (a LAN receiver, a WebRTC session or a
// text-to-speech session): once per output block it mixes every playing channel into the
// node's block, and on request hands out single channels or the mix of a key prefix.
//
// Calling order per block: mix_block first, then any number of channel and prefix_mix calls,
// which read what that mix_block left in the taps. Lives on one output worker; never waits:
// when the source's registry holds the tap map, the block repeats the previous one (or is
// silent) and the single-channel reads are silent.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "audio/stream_recv/consumer_handle.h"

namespace tavrin::audio::stream_recv {

class ChannelReceiver {
 public:
  // Takes over the registration; reserves scratch_channels x 1024 samples for the copy of the
  // last block.
  static ChannelReceiver new_with_channels(ConsumerHandle handle, std::size_t scratch_channels);

  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;

  // RT (output worker): no blocking lock, logging or wait; allocates only when the block is
  // longer than any before it (once, for receivers made without scratch).
  // Overwrites `out` with the sum of the playing channels; each mono sample is spread over
  // max(1, n / 1024) consecutive samples of the n-sample block.
  void mix_block(std::span<float> out) noexcept;
  // RT (output worker): no allocation, blocking lock, logging or wait.
  // Zeroes `out`, then adds every channel whose key begins with `prefix` (same spreading).
  void prefix_mix(std::string_view prefix, std::span<float> out) noexcept;
  // RT (output worker): no allocation, blocking lock, logging or wait.
  // Zeroes `out`, then writes the channel of exactly `key`: spread over each frame when `out`
  // holds 2048 samples or more, copied unchanged otherwise.
  void channel(std::string_view key, std::span<float> out) noexcept;

  // RT (output worker, at a graph swap): gives up the demand hold; a receiver without one no
  // longer counts as a listener. Does nothing the second time.
  void release_demand() noexcept { handle_.demand_lease.release(); }
  bool holds_demand() const noexcept { return handle_.demand_lease.holds(); }

 private:
  explicit ChannelReceiver(ConsumerHandle handle) : handle_(std::move(handle)) {}

  ConsumerHandle handle_;
  std::vector<float> last_block_;
};

}  // namespace tavrin::audio::stream_recv
