#pragma once

// Short cue sounds played on an output device, on their own and apart from any pipeline: one of
// the MP3 clips built into the program, decoded to mono at 48000 Hz and played once through a
// playback stream of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error/app_error.h"

namespace tavrin::audio::pipeline::cue {

inline constexpr std::uint32_t CUE_RATE = 48000;

// The built-in MP3 stream for the cue: the longer sound or the short beep, muted or unmuted.
std::span<const std::uint8_t> cue_sound(bool muted, bool beep) noexcept;

// The whole MP3 stream as mono samples (the mean of its channels) at 48000 Hz. Another rate is
// resampled in 1024-frame chunks after padding with zeros to a whole chunk.
std::expected<std::vector<float>, error::AppError> decode_cue(std::span<const std::uint8_t> mp3);

// The stream's fill: each frame is the next cue sample times the gain on both channels, then
// silence once past the end.
struct CueFill {
  std::vector<float> samples;
  float gain = 1.0F;
  std::size_t position = 0;  // frames
  // The frames handed to the stream so far, for the caller waiting on the end.
  std::shared_ptr<std::atomic<std::size_t>> handed = std::make_shared<std::atomic<std::size_t>>(0);

  // RT (playback thread): no allocation, lock or logging.
  std::size_t operator()(std::span<float> out) noexcept;
};

// Longest wait, beyond the cue's length, for a stream that started late to take the whole cue.
inline constexpr std::chrono::milliseconds LATE_START_LIMIT{2000};

// Plays the cue on `device_id` and returns once it has played out: blocks for the cue's length
// plus 120 ms, and while the stream has not yet taken the whole cue (a stream that starts late on
// a busy machine) until it has, plus 120 ms, or LATE_START_LIMIT has passed. The gain is clamped
// to 0..1. Nothing is logged; a stream that cannot start returns its error at once.
std::expected<void, error::AppError> play(const std::string& device_id, bool muted, bool beep, float gain);

}  // namespace tavrin::audio::pipeline::cue
