/*
 * Keeps the latest audio frames in a ring that a real-time writer fills and a slower reader copies
 * out in time order. Both sides take the same atomic flag: the writer gives up at once if it is
 * held, while the reader yields until it is free. Samples are packed by the current channel count,
 * so the write position, kept in frames, must be multiplied by that count to give a buffer index.
 */
#include "audio/effects/waveform.h"

#include "audio/effects/effect.h"

#include <algorithm>
#include <thread>

namespace tavrin::audio::effects::waveform {

WaveformHandle::WaveformHandle(std::string node_id, std::uint32_t sample_rate, std::size_t capacity)
    : node_id_(std::move(node_id)), shared_(std::make_shared<Shared>()), sample_rate_(sample_rate) {
  // At least one frame, because tap() takes a remainder by the capacity.
  shared_->state.capacity = std::max<std::size_t>(capacity, 1);
  // Sized for the widest frame up front, so a later change of channel count never needs an
  // allocation in tap().
  shared_->state.buffer.assign(shared_->state.capacity * MAX_CHANNELS, 0.0f);
}

void WaveformHandle::tap(std::span<const float> samples) const noexcept {
  // A true result means the other side already holds the flag. Returning here must not clear it,
  // since this call does not own it.
  if (shared_->locked.exchange(true, std::memory_order_acquire)) return;
  WaveformState& st = shared_->state;
  // The channel count is inferred from the length: 2 x BLOCK_FRAMES samples mean stereo. A span
  // shorter than BLOCK_FRAMES counts as mono, which also keeps the divisor below from being zero.
  const std::size_t block_channels = std::max<std::size_t>(samples.size() / BLOCK_FRAMES, 1);
  const std::size_t ch = std::min(block_channels, MAX_CHANNELS);
  // Frame positions mean other buffer indices under a new count, so writing restarts at 0. Old
  // samples are not cleared and are read with the new count until overwritten.
  if (ch != st.channels) {
    st.channels = ch;
    st.write_pos = 0;
  }
  const std::size_t m = std::min({st.capacity, static_cast<std::size_t>(BLOCK_FRAMES), samples.size() / block_channels});
  if (ch == block_channels) {
    // The block's own interleave: at most two straight copies around the ring's end.
    std::size_t done = 0;
    while (done < m) {
      // With a capacity of 1500, a position of 1024 and 1024 frames to store, the first run takes
      // 476 frames up to the end and the second puts 548 at the start.
      const std::size_t run = std::min(m - done, st.capacity - st.write_pos);
      std::copy_n(samples.data() + done * ch, run * ch, st.buffer.data() + st.write_pos * ch);
      done += run;
      st.write_pos = (st.write_pos + run) % st.capacity;
    }
  } else {
    // The source steps by the full block width and the ring by the kept width, so frames cannot be
    // copied as one run.
    for (std::size_t f = 0; f < m; ++f) {
      const float* frame = samples.data() + f * block_channels;
      std::copy_n(frame, ch, st.buffer.data() + st.write_pos * ch);
      st.write_pos = st.write_pos + 1 == st.capacity ? 0 : st.write_pos + 1;
    }
  }
  // Release pairs with the acquire in snapshot(), so the reader sees the samples and the position
  // written above.
  shared_->locked.store(false, std::memory_order_release);
}

WaveformSnapshot WaveformHandle::snapshot() const {
  WaveformSnapshot out;
  // Sized before the lock is taken, so that the writer is kept out only for the copy.
  out.samples.reserve(shared_->state.capacity * MAX_CHANNELS);
  while (shared_->locked.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  const WaveformState& st = shared_->state;
  out.channels = std::max<std::size_t>(st.channels, 1);
  const std::size_t total = st.capacity * out.channels;
  // The next frame to be overwritten is the oldest, so the copy starts at the write position and
  // then wraps to the buffer's start. In a ring not yet full, that puts the initial zeros first.
  const std::size_t p = st.write_pos * out.channels;
  const float* buffer = st.buffer.data();
  out.samples.assign(buffer + p, buffer + total);
  out.samples.insert(out.samples.end(), buffer, buffer + p);
  shared_->locked.store(false, std::memory_order_release);
  return out;
}

}  // namespace tavrin::audio::effects::waveform
