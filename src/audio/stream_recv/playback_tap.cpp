/*
 * Builds a tap with its working buffers sized up front, and provides two steps its receiver uses
 * while playing: discarding queued input and ending a channel that has run short.
 */
#include "audio/stream_recv/playback_tap.h"

#include <algorithm>

namespace tavrin::audio::stream_recv {

std::expected<PlaybackTap, error::AppError> PlaybackTap::create(
    std::uint64_t group_key, streams::SampleConsumer ring, std::uint32_t output_rate, bool is_adaptive, bool is_started,
    std::shared_ptr<streams::AtomicF32> rate_cell, std::uint32_t feed_rate, std::shared_ptr<PlaybackMetrics> metrics,
    std::shared_ptr<std::atomic<std::uint64_t>> unheard) {
  auto resampler = resample::MultiResamplerOut::create(feed_rate, output_rate, TAP_BLOCK_SAMPLES, 1);
  if (!resampler) return std::unexpected(error::AppError::stream("mono resampler init: " + resampler.error().text()));
  PlaybackTap tap(std::move(*resampler), std::move(ring));
  tap.staging_input_.resize(TAP_STAGING_SAMPLES);
  tap.block_out_.reserve(TAP_BLOCK_SAMPLES);
  // Zeros, so a fade-out before any chunk was played yields silence.
  tap.last_out_.assign(TAP_BLOCK_SAMPLES, 0.0f);
  tap.cut_before_.assign(TAP_CROSSFADE_SAMPLES, 0.0f);
  tap.cut_after_.assign(TAP_CUT_SEARCH_SAMPLES + TAP_CROSSFADE_SAMPLES, 0.0f);
  tap.rate_cell_ = std::move(rate_cell);
  tap.metrics_ = std::move(metrics);
  tap.unheard_ = std::move(unheard);
  tap.group_key_ = group_key;
  // Output samples per input sample: 48000 from a 24000 feed gives 2.0.
  tap.nominal_ratio_ = static_cast<double>(output_rate) / static_cast<double>(feed_rate);
  tap.applied_ratio_ = tap.nominal_ratio_;
  tap.is_adaptive_ = is_adaptive;
  tap.is_started_ = is_started;
  return tap;
}

std::size_t PlaybackTap::skip(std::size_t n) noexcept {
  // The ring may hold fewer than n, so both counts use what actually went.
  const std::size_t gone = ring_.skip(n);
  consumed_total_ += gone;
  if (unheard_ && gone > 0) unheard_->fetch_add(gone, std::memory_order_relaxed);
  return gone;
}

void PlaybackTap::fade_out_or_stop() noexcept {
  // A fade-in still pending means the fade-out was already played, so this call stops the channel
  // and produces nothing.
  if (fade_in_pending_) {
    is_started_ = false;
    produced_len_ = 0;
    return;
  }
  const std::size_t m = last_out_.size();
  // Fits the capacity reserved in create, so the real-time thread does not allocate.
  block_out_.assign(last_out_.begin(), last_out_.end());
  // With 1024 samples the gain runs from 1023/1024 down to exactly 0.
  for (std::size_t i = 0; i < m; ++i)
    block_out_[i] *= 1.0f - static_cast<float>(i + 1) / static_cast<float>(m);
  produced_len_ = m;
  fade_in_pending_ = true;
}

}  // namespace tavrin::audio::stream_recv
