#pragma once

// The graph-side end of one inbound mono channel inside one consumer: the consuming end of the
// channel's ring, a mono resampler from the feed rate to the graph's rate (1024 samples out per
// chunk), and the channel's buffering and fading state. Made by the registry; played by the
// consumer's ChannelReceiver, which owns every decision about it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "audio/resample/multi_resampler.h"
#include "audio/stream_recv/playback_metrics.h"
#include "audio/streams/atomic_f32.h"
#include "audio/streams/spsc_ring.h"
#include "error/app_error.h"

namespace tavrin::audio::stream_recv {

inline constexpr std::size_t TAP_BLOCK_SAMPLES = 1024;
// Input staging reserved per tap; a resampler needing more grows it once.
inline constexpr std::size_t TAP_STAGING_SAMPLES = 4096;
// Consecutive blocks without new samples after which a channel stops counting as started.
inline constexpr std::uint32_t TAP_IDLE_BLOCKS = 8;
// Consecutive blocks a channel may lag far behind its siblings before it stops holding its
// group: it is left out, its samples passed over in step with the group, until it has caught up.
inline constexpr std::uint32_t TAP_LAG_BLOCKS = 4;
// A channel made more than this many blocks after the oldest of its group is a newcomer there: it
// never holds its group, nor is it the fullest sibling its elders are judged against. A sender's
// channels start together; a channel that appears later in a playing group (a stranger's
// datagrams on an index the sender does not use, or a channel the sender adds) joins when it can.
inline constexpr std::uint32_t TAP_NEWCOMER_BLOCKS = TAP_LAG_BLOCKS;

// A cut of buffered audio (latency given back or dropped as stale) crossfades over this many
// feed samples from the audio before the cut to the audio after it. The cut's end may come up to
// TAP_CUT_SEARCH_SAMPLES earlier than asked, to where the two sides line up best.
inline constexpr std::size_t TAP_CROSSFADE_SAMPLES = 240;
inline constexpr std::size_t TAP_CUT_SEARCH_SAMPLES = 480;

class PlaybackTap {
 public:
  // Fails with "mono resampler init: …" when the two rates cannot be
  // converted.
  static std::expected<PlaybackTap, error::AppError> create(
      std::uint64_t group_key, streams::SampleConsumer ring, std::uint32_t output_rate, bool is_adaptive,
      bool is_started, std::shared_ptr<streams::AtomicF32> rate_cell, std::uint32_t feed_rate,
      std::shared_ptr<PlaybackMetrics> metrics, std::shared_ptr<std::atomic<std::uint64_t>> unheard = nullptr);

  PlaybackTap(PlaybackTap&&) noexcept = default;
  PlaybackTap& operator=(PlaybackTap&&) noexcept = default;

  std::uint64_t group_key() const noexcept { return group_key_; }
  bool is_started() const noexcept { return is_started_; }
  // For a channel already silent for TAP_IDLE_BLOCKS blocks when the tap is made: it counts as
  // stopped until it is fed again.
  void start_stopped() noexcept { idle_blocks_ = TAP_IDLE_BLOCKS; }
  // Samples waiting in the ring now.
  std::size_t queued() const noexcept { return ring_.queued(); }
  // Input samples the resampler's next 1024-sample chunk takes.
  std::size_t need() const noexcept { return resampler_.input_frames_next(); }
  // What this block produced (empty when the channel was silent).
  std::span<const float> produced() const noexcept {
    return std::span<const float>(block_out_).first(std::min(produced_len_, block_out_.size()));
  }

 private:
  friend class ChannelReceiver;
  PlaybackTap(resample::MultiResamplerOut resampler, streams::SampleConsumer ring) noexcept
      : resampler_(std::move(resampler)), ring_(std::move(ring)) {}

  // RT: the previous chunk once more, falling linearly to exactly 0, then silence while the
  // channel stays short; the chunk after that is faded in.
  void fade_out_or_stop() noexcept;
  // RT: drops up to `n` queued samples and counts them as unheard; returns how many went.
  std::size_t skip(std::size_t n) noexcept;

  resample::MultiResamplerOut resampler_;
  streams::SampleConsumer ring_;
  std::vector<float> staging_input_;  // room for TAP_STAGING_SAMPLES
  std::vector<float> block_out_;      // room for TAP_BLOCK_SAMPLES
  std::vector<float> last_out_;       // TAP_BLOCK_SAMPLES: the last full chunk, for fade-outs
  std::vector<float> cut_before_;     // TAP_CROSSFADE_SAMPLES: what a cut fades out
  std::vector<float> cut_after_;      // TAP_CUT_SEARCH_SAMPLES + TAP_CROSSFADE_SAMPLES: where it may end
  std::size_t cut_fade_ = 0;          // samples of cut_before_ to fade into the next chunk
  std::shared_ptr<streams::AtomicF32> rate_cell_;
  std::shared_ptr<PlaybackMetrics> metrics_;
  std::shared_ptr<std::atomic<std::uint64_t>> unheard_;  // the feed's count; may be null
  std::uint64_t group_key_ = 0;
  double nominal_ratio_ = 1.0;
  double applied_ratio_ = 1.0;
  std::size_t produced_len_ = 0;
  std::size_t last_avail_ = 0;
  std::uint64_t consumed_total_ = 0;
  std::uint64_t last_total_ = 0;
  std::uint32_t idle_blocks_ = 0;
  std::uint32_t lag_blocks_ = 0;
  std::uint32_t age_blocks_ = 0;  // blocks since the tap was made, saturating
  std::uint64_t lag_debt_ = 0;  // samples its group moved on by that it did not have yet
  bool is_adaptive_ = false;
  bool is_lagging_ = false;
  bool is_started_ = false;
  bool fade_in_pending_ = false;
  // This block's part, set by the receiver's survey.
  bool taking_part_ = false;
  bool passed_over_ = false;  // lagging: its need is skipped when its group plays
  std::size_t plan_ = 0;
};

}  // namespace tavrin::audio::stream_recv
