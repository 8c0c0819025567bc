#pragma once

// The cue sounds built into the program, each a complete MP3 stream.

#include <cstdint>
#include <span>

namespace tavrin::audio::pipeline::cue::sounds {

extern const std::span<const std::uint8_t> CUE_UNMUTED;
extern const std::span<const std::uint8_t> CUE_MUTED;
extern const std::span<const std::uint8_t> BEEP_UNMUTED;
extern const std::span<const std::uint8_t> BEEP_MUTED;

}  // namespace tavrin::audio::pipeline::cue::sounds
