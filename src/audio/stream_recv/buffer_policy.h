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
  std::uint32_t excess_blocks = 0;  // blocks in a row past the latency limit before the excess is dropped
};

// WebRTC and LAN sources, fed at 48 kHz.
inline constexpr BufferPolicy NETWORK_POLICY{std::nullopt, 96000, 2880, 1920, 19200, 480, 4800, 240, 960, 20480,
                                             240.0,        1440};
// WebRTC peers, fed at 48 kHz: a live call gives back the latency a bad stretch added. Depth past
// twice the target for about 2 s in a row (the link is healthy again: nothing drained it) is dropped
// down to the target, and a target raised by underruns falls by up to 50 ms after every healthy 5 s
// or so. While the link still stalls now and then, the depth dips between its bursts and the
// cushion stays.
inline constexpr BufferPolicy WEBRTC_POLICY{std::nullopt, 96000, 2880, 1920,  19200, 480, 4800,
                                            2400,         960,   0,    240.0, 240,   96};
// Text-to-speech, fed at 24 kHz.
inline constexpr BufferPolicy TTS_POLICY{2880, 24000, 720, 480, 2880, 240, 960, 120, 480, 1920, 120.0, 240};

inline constexpr std::uint32_t NETWORK_FEED_RATE = 48000;
inline constexpr std::uint32_t TTS_FEED_RATE = 24000;

}  // namespace tavrin::audio::stream_recv
