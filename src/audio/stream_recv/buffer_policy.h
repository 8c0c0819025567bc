#pragma once

// The buffering constants of one inbound source, in samples at the feed rate. The registry
// fixes them when it is made; every consumer reads a copy (see channel_receiver.h for what
// each one steers).

#include <cstdint>
#include <optional>

namespace tavrin::audio::stream_recv {

struct BufferPolicy {
  std::optional<std::uint32_t> hard_cap;  // latency limit; none: derived from the target
  std::uint32_t ring_capacity;
  std::uint32_t initial_target;
  std::uint32_t min_target;
  std::uint32_t max_target;
  std::uint32_t underrun_step;
  std::uint32_t max_step_up;
  std::uint32_t max_step_down;
  std::uint32_t safety_margin;
  std::uint32_t cap_headroom;
  double dead_zone;
  std::uint32_t window_blocks;
  // A window of this many blocks (0: none) over which a playing group's least depth is watched:
  // what it never needed past the target plus give_back_margin is dropped at its end.
  std::uint32_t give_back_blocks = 0;
  std::uint32_t give_back_margin = 0;
  std::uint32_t stale_depth = 0;  // a depth past it is dropped down to the target at once (0: none)
};

// WebRTC and LAN sources, fed at 48 kHz.
inline constexpr BufferPolicy NETWORK_POLICY{std::nullopt, 96000, 2880, 1920, 19200, 480, 4800, 240, 960, 20480,
                                             240.0,        1440};
// WebRTC peers, fed at 48 kHz: a live call gives back the latency a bad stretch added. Over every
// 2 s or so without an underrun, the depth the group never went below, less the target and a
// packet of margin, is dropped (so a link that stalls now and then keeps the cushion its stalls
// use, and a healed one gives the rest back); a depth past 400 ms is stale and dropped at once. A
// target raised by underruns falls after every healthy 2 s by what that window left unused, by up
// to 200 ms.
inline constexpr BufferPolicy WEBRTC_POLICY{std::nullopt, 96000, 2880,  1920, 19200, 480, 4800, 9600,
                                            960,          0,     240.0, 96,   96,    960, 19200};
// Text-to-speech, fed at 24 kHz.
inline constexpr BufferPolicy TTS_POLICY{2880, 24000, 720, 480, 2880, 240, 960, 120, 480, 1920, 120.0, 240};

inline constexpr std::uint32_t NETWORK_FEED_RATE = 48000;
inline constexpr std::uint32_t TTS_FEED_RATE = 24000;

}  // namespace tavrin::audio::stream_recv
