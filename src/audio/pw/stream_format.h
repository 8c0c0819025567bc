#pragma once

// The one format every stream of the program asks for: interleaved 32-bit float (little-endian)
// at 48000 Hz, two channels at the front left and right positions. The server converts whatever
// the device has; the positions are what make it mix rather than copy channels by index: a mono
// microphone reaches both channels and a 5.1 device's centre is mixed in, not dropped.

#include <spa/pod/pod.h>

#include <array>
#include <cstdint>

namespace tavrin::audio::pw {

inline constexpr std::uint32_t STREAM_RATE = 48000;
inline constexpr std::uint32_t STREAM_CHANNELS = 2;
inline constexpr std::uint32_t STREAM_BYTES_PER_SAMPLE = 4;

// The EnumFormat parameter, built into storage of its own.
class StreamFormat {
 public:
  StreamFormat();
  StreamFormat(const StreamFormat&) = delete;
  StreamFormat& operator=(const StreamFormat&) = delete;

  const spa_pod* pod() const noexcept { return pod_; }

 private:
  alignas(8) std::array<std::uint8_t, 1024> storage_{};
  const spa_pod* pod_ = nullptr;
};

}  // namespace tavrin::audio::pw
