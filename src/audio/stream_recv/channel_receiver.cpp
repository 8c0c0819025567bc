#include "audio/stream_recv/channel_receiver.h"

#include <algorithm>

namespace tavrin::audio::stream_recv {

namespace {

// Adds `samples` into `out`, each one held for `stretch` samples; the last stretch is cut at
// the end of `out`.
void add_stretched(std::span<const float> samples, std::span<float> out, std::size_t stretch) noexcept {
  for (std::size_t i = 0; i < samples.size() && i * stretch < out.size(); ++i) {
    const std::size_t end = std::min(out.size(), (i + 1) * stretch);
    for (std::size_t k = i * stretch; k < end; ++k) out[k] += samples[i];
  }
}

std::size_t stretch_of(std::size_t n) noexcept { return std::max<std::size_t>(1, n / TAP_BLOCK_SAMPLES); }

}  // namespace

ChannelReceiver ChannelReceiver::new_with_channels(ConsumerHandle handle, std::size_t scratch_channels) {
  ChannelReceiver receiver(std::move(handle));
  receiver.last_block_.reserve(scratch_channels * TAP_BLOCK_SAMPLES);
  return receiver;
}

void ChannelReceiver::mix_block(std::span<float> out) noexcept {
  std::unique_lock lock(handle_.tap_map->lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (last_block_.size() == out.size()) {
      std::copy(last_block_.begin(), last_block_.end(), out.begin());
    } else {
      std::fill(out.begin(), out.end(), 0.0f);
    }
    return;
  }
  std::fill(out.begin(), out.end(), 0.0f);
  const std::size_t stretch = stretch_of(out.size());
  for (auto& [key, tap] : handle_.tap_map->taps) {
    tap.play();
    add_stretched(tap.produced(), out, stretch);
  }
  last_block_.assign(out.begin(), out.end());
}

void ChannelReceiver::prefix_mix(std::string_view prefix, std::span<float> out) noexcept {
  std::fill(out.begin(), out.end(), 0.0f);
  std::unique_lock lock(handle_.tap_map->lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const std::size_t stretch = stretch_of(out.size());
  for (auto it = handle_.tap_map->taps.lower_bound(prefix); it != handle_.tap_map->taps.end(); ++it) {
    if (!std::string_view(it->first).starts_with(prefix)) break;
    add_stretched(it->second.produced(), out, stretch);
  }
}

void ChannelReceiver::channel(std::string_view key, std::span<float> out) noexcept {
  std::fill(out.begin(), out.end(), 0.0f);
  std::unique_lock lock(handle_.tap_map->lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const auto it = handle_.tap_map->taps.find(key);
  if (it == handle_.tap_map->taps.end()) return;
  const std::span<const float> produced = it->second.produced();
  if (out.size() >= 2 * TAP_BLOCK_SAMPLES) {
    add_stretched(produced, out, out.size() / TAP_BLOCK_SAMPLES);
  } else {
    std::copy_n(produced.begin(), std::min(out.size(), produced.size()), out.begin());
  }
}

}  // namespace tavrin::audio::stream_recv
