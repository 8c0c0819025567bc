/*
 * Turns the queued samples of a source's taps into one mixed block, in passes that depend on their
 * order: survey measures the taps and builds a plan per group, classify decides what the plan
 * does, align_cuts refines its cut, adapt updates target and rate, and play carries it out. The
 * passes share group_plans_, rebuilt for each block, and flags on the taps, which outlive it.
 * mix_block holds the tap map's lock across all of them. prefix_mix and channel read what the taps
 * last produced, so they belong after mix_block.
 */
#include "audio/stream_recv/channel_receiver.h"

#include <algorithm>

#include "audio/stream_recv/receiver_adaptation.h"

namespace tavrin::audio::stream_recv {

namespace {

// Adds `samples` into `out`, each one held for `stretch` samples; the last stretch is cut at
// the end of `out`.
void add_stretched(std::span<const float> samples, std::span<float> out, std::size_t stretch) noexcept {
  // With a stretch of 4, sample 5 fills out[20] to out[23]. Samples that would begin past the end
  // of the block are left out.
  for (std::size_t i = 0; i < samples.size() && i * stretch < out.size(); ++i) {
    const std::size_t end = std::min(out.size(), (i + 1) * stretch);
    for (std::size_t k = i * stretch; k < end; ++k) out[k] += samples[i];
  }
}

// Rounds down: a block of 2500 gives 2, so 1024 samples cover 2048 places and the rest get nothing
// added. The floor of 1 keeps blocks shorter than 1024 from a stretch of zero.
std::size_t stretch_of(std::size_t n) noexcept { return std::max<std::size_t>(1, n / TAP_BLOCK_SAMPLES); }

constexpr std::size_t RESERVED_PLANS = 8;
constexpr double RATIO_EPSILON = 0.000000001;

}  // namespace

ChannelReceiver ChannelReceiver::new_with_channels(ConsumerHandle handle, std::size_t channel_count) {
  ChannelReceiver receiver(std::move(handle));
  receiver.last_block_.reserve(channel_count * TAP_BLOCK_SAMPLES);
  receiver.group_plans_.reserve(RESERVED_PLANS);
  // Starting from the current generation keeps the first mix_block from taking a reset that
  // happened before this receiver existed for a new one.
  if (receiver.handle_.reset_generation)
    receiver.seen_generation_ = receiver.handle_.reset_generation->load(std::memory_order_acquire);
  return receiver;
}

// The pointer is good only until group_plans_ grows, which is why taps store an index into it
// instead.
GroupPlan* ChannelReceiver::plan_of(std::uint64_t group) noexcept {
  for (GroupPlan& plan : group_plans_)
    if (plan.group_key == group) return &plan;
  return nullptr;
}

// Works in two passes over the taps, because whether one is a newcomer depends on the oldest age
// in its group, known only after the first pass. judge_lag then runs on the finished depths,
// before the depth figures are published.
void ChannelReceiver::survey(std::uint32_t target) noexcept {
  std::shared_ptr<PlaybackMetrics> metrics;
  for (auto& [key, tap] : handle_.tap_map->taps) {
    tap.taking_part_ = false;
    tap.passed_over_ = false;
    tap.produced_len_ = 0;
    if (tap.age_blocks_ < UINT32_MAX) ++tap.age_blocks_;
    if (!metrics && tap.metrics_) metrics = tap.metrics_;
    const std::size_t queued = tap.ring_.queued();
    tap.last_avail_ = queued;
    // Playing moves samples from the queue to the consumed count and leaves this sum alone, so a
    // changed sum means new samples came in. An unchanged one counts towards idleness, even while
    // old samples are still being played.
    const std::uint64_t total = tap.consumed_total_ + queued;
    if (total == tap.last_total_) {
      if (tap.idle_blocks_ < UINT32_MAX) ++tap.idle_blocks_;
      // A tap that went idle has to start afresh, so its group fills up to the target again when
      // it returns. A lagging tap goes on to the branch below even when idle, as its debt still
      // has to be kept.
      if (tap.idle_blocks_ == TAP_IDLE_BLOCKS) tap.is_started_ = false;
      if (tap.idle_blocks_ >= TAP_IDLE_BLOCKS && !tap.is_lagging_) continue;
    } else {
      tap.last_total_ = total;
      tap.idle_blocks_ = 0;
    }
    if (tap.is_lagging_) {
      tap.passed_over_ = true;
      continue;
    }
    tap.taking_part_ = true;
    if (GroupPlan* plan = plan_of(tap.group_key_)) {
      plan->oldest = std::max(plan->oldest, tap.age_blocks_);
    } else {
      // min_avail starts at the largest value so that the first tap's depth replaces it, and
      // all_started starts true so that a single unstarted tap can clear it.
      group_plans_.push_back({tap.group_key_, SIZE_MAX, 0, 0, tap.age_blocks_, 0, true, false, false});
    }
  }
  for (auto& [key, tap] : handle_.tap_map->taps) {
    if (!tap.taking_part_) continue;
    GroupPlan* plan = plan_of(tap.group_key_);
    const std::size_t queued = tap.last_avail_;
    const std::size_t need = tap.need();
    const bool newcomer = tap.age_blocks_ + TAP_NEWCOMER_BLOCKS < plan->oldest;
    if (newcomer && queued < need) {
      // Short: it waits on its own, in step with the group, instead of silencing the group.
      tap.taking_part_ = false;
      tap.passed_over_ = true;
      tap.is_lagging_ = true;
      tap.lag_blocks_ = 0;
      tap.plan_ = static_cast<std::size_t>(plan - group_plans_.data());
      continue;
    }
    plan->min_avail = std::min(plan->min_avail, queued);
    // A newcomer may arrive with a deep queue; counting it here would make its older siblings look
    // as if they lagged.
    if (!newcomer) plan->max_avail = std::max(plan->max_avail, queued);
    plan->max_need = std::max(plan->max_need, need);
    if (!tap.is_started_) plan->all_started = false;
    tap.plan_ = static_cast<std::size_t>(plan - group_plans_.data());
  }
  judge_lag(target);
  // The depth cell gets the deepest group's figure, while the metrics below get the shallowest
  // group's. Both are 0 when no group takes part.
  std::size_t deepest = 0;
  for (const GroupPlan& plan : group_plans_) deepest = std::max(deepest, plan.min_avail);
  handle_.depth_cell->store(static_cast<std::uint32_t>(std::min<std::size_t>(deepest, UINT32_MAX)),
                            std::memory_order_relaxed);
  if (metrics) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < group_plans_.size(); ++i)
      depth = i == 0 ? group_plans_[i].min_avail : std::min(depth, group_plans_[i].min_avail);
    metrics->jitter_target.store(target, std::memory_order_relaxed);
    metrics->jitter_depth.store(static_cast<std::uint32_t>(std::min<std::size_t>(depth, UINT32_MAX)),
                                std::memory_order_relaxed);
  }
}

// A lagging channel rejoins once it holds what its group holds (or has no group left); a channel
// far behind its fullest sibling for TAP_LAG_BLOCKS blocks in a row starts lagging. Either
// change counts from the next block.
void ChannelReceiver::judge_lag(std::uint32_t target) noexcept {
  for (auto& [key, tap] : handle_.tap_map->taps) {
    const std::size_t need = tap.need();
    if (tap.passed_over_) {
      // Debt is what the group moved on by while this tap had too little queued to follow. It is
      // paid from the queue first, so that the depth compared below counts only samples still in
      // step with the group.
      const auto paid = tap.skip(static_cast<std::size_t>(std::min<std::uint64_t>(tap.last_avail_, tap.lag_debt_)));
      tap.lag_debt_ -= paid;
      tap.last_avail_ -= paid;
      const GroupPlan* plan = plan_of(tap.group_key_);
      // With no plan to follow, passed_over_ has to be cleared too: mix_block would otherwise use
      // plan_, an index left from an earlier block. The tap sits this block out and takes part
      // from the next survey.
      if (plan == nullptr) {
        tap.is_lagging_ = false;
        tap.passed_over_ = false;
        tap.lag_blocks_ = 0;
        tap.lag_debt_ = 0;
        tap.fade_in_pending_ = true;
        continue;
      }
      // Caught up: passed over once more in this block, with its siblings, then it plays.
      if (tap.lag_debt_ == 0 && tap.last_avail_ >= std::max(need, plan->min_avail)) {
        tap.is_lagging_ = false;
        tap.lag_blocks_ = 0;
        tap.fade_in_pending_ = true;
      }
      tap.plan_ = static_cast<std::size_t>(plan - group_plans_.data());
      continue;
    }
    if (!tap.taking_part_) continue;
    const GroupPlan& plan = group_plans_[tap.plan_];
    // Siblings of one source stay within a packet or so of each other; a channel a whole target
    // behind the fullest one is stalled or trickling.
    if (plan.max_avail > tap.last_avail_ + std::max<std::size_t>(target, plan.max_need)) {
      if (++tap.lag_blocks_ >= TAP_LAG_BLOCKS) tap.is_lagging_ = true;
    } else {
      tap.lag_blocks_ = 0;
    }
  }
}

// Settles each plan as waiting, underrun, cutting or plain playing. Only a group with an unstarted
// tap can wait; one that has started and runs short is an underrun instead, and does not refill to
// the target first.
void ChannelReceiver::classify(std::uint32_t target) noexcept {
  const BufferPolicy& policy = handle_.buffer_policy;
  // The windows of groups that are not here this block go.
  std::size_t kept = 0;
  // Packs the surviving windows to the front in place; kept never passes i, so no window is
  // overwritten before it has been read.
  for (std::size_t i = 0; i < give_back_groups_; ++i) {
    if (plan_of(give_back_[i].group) != nullptr) give_back_[kept++] = give_back_[i];
  }
  give_back_groups_ = kept;
  auto window_of = [&](std::uint64_t group) -> GiveBack* {
    if (policy.give_back_blocks == 0) return nullptr;
    for (std::size_t i = 0; i < give_back_groups_; ++i)
      if (give_back_[i].group == group) return &give_back_[i];
    // A group beyond the eighth gets no window and is held to the latency limit below, like a
    // group under a policy without give-back.
    if (give_back_groups_ == give_back_.size()) return nullptr;
    give_back_[give_back_groups_] = {group, 0, SIZE_MAX};
    return &give_back_[give_back_groups_++];
  };
  for (GroupPlan& plan : group_plans_) {
    if (!plan.all_started) {
      if (plan.min_avail >= std::max<std::size_t>(target, plan.max_need)) {
        plan.all_started = true;
      } else {
        plan.is_waiting = true;
        continue;
      }
    }
    GiveBack* window = window_of(plan.group_key);
    auto restart = [&] {
      if (window) *window = {plan.group_key, 0, SIZE_MAX};
    };
    if (plan.min_avail < plan.max_need) {
      // An underrun shows that the cushion was needed, so the window starts over and nothing is
      // given back on the strength of the blocks before it.
      plan.is_underrun = true;
      restart();
    } else if ((policy.stale_depth > 0 && plan.min_avail > policy.stale_depth) ||
               (!window && plan.min_avail > latency_limit(target, policy))) {
      plan.drop_count = plan.min_avail - target;
      restart();
    } else if (window) {
      window->least = std::min(window->least, plan.min_avail);
      if (++window->blocks >= policy.give_back_blocks) {
        // With a target of 2880 and a margin of 960, a least depth of 5000 drops 2120, while 3800
        // drops nothing. The present depth is at least the window's least, so the cut still leaves
        // the target queued in every tap taking part.
        if (window->least > std::size_t{target} + policy.give_back_margin) plan.drop_count = window->least - target;
        restart();
      }
    }
  }
}

// A group's cut ends where the audio after it lines up best with the audio before it, which
// then fades out over TAP_CROSSFADE_SAMPLES while the audio after the cut fades in: the score is
// the correlation over the crossfade, summed over the group's channels and normalised by the
// energy after the cut. Taken up to TAP_CUT_SEARCH_SAMPLES short of what was asked (ties go to
// the full cut), this puts a steady tone in phase with itself, so gains that sum to one keep its
// level. A channel that has not played yet, or fades in after silence, has nothing heard to line
// up with: it is cut as asked and fades in.
void ChannelReceiver::align_cuts() noexcept {
  constexpr std::size_t K = TAP_CROSSFADE_SAMPLES;
  auto& taps = handle_.tap_map->taps;
  for (std::size_t index = 0; index < group_plans_.size(); ++index) {
    GroupPlan& plan = group_plans_[index];
    if (plan.drop_count == 0 || plan.is_waiting || plan.is_underrun) continue;
    const std::size_t asked = plan.drop_count;
    // At least 1, so a requested cut never shrinks to nothing. The window then covers each
    // candidate position plus one crossfade after the last.
    const std::size_t earliest = asked - std::min(TAP_CUT_SEARCH_SAMPLES, asked - 1);
    const std::size_t window = asked - earliest + K;
    bool any = false;
    for (auto& [key, tap] : taps) {
      if (!tap.taking_part_ || tap.plan_ != index || !tap.is_started_ || tap.fade_in_pending_ ||
          tap.last_avail_ < asked + K)
        continue;
      // Read without consuming, since play drops these samples before it blends them in. A short
      // read leaves cut_fade_ at 0, and the tap then fades in after the cut.
      if (tap.ring_.peek(0, tap.cut_before_) != K) continue;
      if (tap.ring_.peek(earliest, std::span(tap.cut_after_).first(window)) != window) continue;
      tap.cut_fade_ = K;
      any = true;
    }
    if (!any) continue;
    std::size_t best = asked;
    double best_score = -1.0;
    // Runs from asked down to earliest inclusive. Together with the strict comparison below, this
    // is what lets the longer cut win a tie. As earliest is at least 1, the final decrement cannot
    // wrap below zero.
    for (std::size_t lag = asked + 1; lag-- > earliest;) {
      double dot = 0.0;
      double energy = 0.0;
      for (auto& [key, tap] : taps) {
        if (tap.cut_fade_ == 0 || tap.plan_ != index) continue;
        const float* after = tap.cut_after_.data() + (lag - earliest);
        for (std::size_t i = 0; i < K; ++i) {
          dot += static_cast<double>(tap.cut_before_[i]) * static_cast<double>(after[i]);
          energy += static_cast<double>(after[i]) * static_cast<double>(after[i]);
        }
      }
      // Squaring the correlation while keeping its sign makes audio in opposite phase score below
      // zero, under silence, which scores 0. The energy before the cut is the same for every lag
      // and can be left out.
      const double score = energy > 0.0 ? dot * std::abs(dot) / energy : 0.0;
      if (score > best_score) {
        best_score = score;
        best = lag;
      }
    }
    // The one length holds for the whole group, including taps that could not be scored, so its
    // channels stay in step.
    plan.drop_count = best;
  }
}

// Events pile up over an outage and are spent by adapt in the first block without one. Clearing
// the minimum and the healthy count makes a lower target wait for a full new window.
void ChannelReceiver::count_underrun() noexcept {
  ++underrun_events_;
  min_seen_ = UINT64_MAX;
  healthy_blocks_ = 0;
}

void ChannelReceiver::drift(std::size_t depth, std::uint32_t target) noexcept {
  const BufferPolicy& policy = handle_.buffer_policy;
  smoothed_depth_ = smoothed_depth(smoothed_depth_, static_cast<double>(depth), policy);
  handle_.rate_cell->store(static_cast<float>(drift_factor(smoothed_depth_, target, policy)));
}

// Steers by the shallowest group that is not waiting. The returned target takes effect in the next
// block, as classify has already used the old one, but the rate stored by drift reaches play in
// this block.
std::uint32_t ChannelReceiver::adapt(std::uint32_t target) noexcept {
  const BufferPolicy& policy = handle_.buffer_policy;
  const GroupPlan* reference = nullptr;
  bool any_waiting = false;
  for (const GroupPlan& plan : group_plans_) {
    if (plan.is_waiting) {
      any_waiting = true;
      continue;
    }
    if (!reference || plan.min_avail < reference->min_avail) reference = &plan;
  }
  auto raise = [&] {
    target = raised_target(target, underrun_events_, policy);
    underrun_events_ = 0;
  };
  if (!reference) {
    // Groups that are all waiting after playback began are still an outage. No groups at all is
    // plain silence and adds no event, though events already counted are still spent.
    if (has_played_ && !group_plans_.empty()) {
      count_underrun();
    } else if (underrun_events_ > 0) {
      raise();
    }
    return target;
  }
  if (reference->min_avail < reference->max_need || (has_played_ && any_waiting)) {
    count_underrun();
  } else if (underrun_events_ > 0) {
    // Three short blocks in a row give one raise with a count of 3. The block that raises does not
    // count as healthy.
    raise();
  } else {
    min_seen_ = std::min<std::uint64_t>(min_seen_, reference->min_avail);
    if (++healthy_blocks_ >= policy.window_blocks) {
      target = lowered_target(target, min_seen_, reference->max_need, policy);
      min_seen_ = UINT64_MAX;
      healthy_blocks_ = 0;
    }
  }
  drift(reference->min_avail, target);
  return target;
}

void ChannelReceiver::play(PlaybackTap& tap, std::span<float> out, std::size_t stretch) noexcept {
  const GroupPlan& plan = group_plans_[tap.plan_];
  if (plan.is_underrun) {
    tap.fade_out_or_stop();
  } else {
    tap.is_started_ = true;
    if (plan.drop_count > 0) {
      (void)tap.skip(std::min(plan.drop_count, tap.last_avail_));
      if (tap.cut_fade_ == 0) tap.fade_in_pending_ = true;
    }
    if (tap.is_adaptive_) {
      // The factor is applied to the nominal ratio, not to the last one, so corrections do not
      // build up. If the resampler refuses, applied_ratio_ stays as it was and the next block
      // tries again.
      const double wanted = static_cast<double>(tap.rate_cell_->load()) * tap.nominal_ratio_;
      if (std::abs(wanted - tap.applied_ratio_) > RATIO_EPSILON &&
          tap.resampler_.set_ratio_relative(wanted / tap.nominal_ratio_).has_value())
        tap.applied_ratio_ = wanted;
    }
    // Asked again because the ratio may just have changed. The cut above also shortened the queue,
    // so a tap can be short here although its group passed the underrun test.
    const std::size_t need = tap.need();
    if (tap.ring_.queued() < need) {
      if (!tap.fade_in_pending_ && tap.metrics_) tap.metrics_->underrun_count.fetch_add(1, std::memory_order_relaxed);
      tap.fade_out_or_stop();
    } else {
      if (tap.staging_input_.size() < need) tap.staging_input_.resize(need);  // rare: grows once
      const std::span<float> staging = std::span(tap.staging_input_).first(need);
      tap.consumed_total_ += tap.ring_.pop(staging);
      // Across a cut, equal gains: the two sides are lined up (see align_cuts).
      const std::size_t fade = std::min(tap.cut_fade_, need);
      for (std::size_t i = 0; i < fade; ++i) {
        // With a fade of 3 the weights are 0.25, 0.5 and 0.75, so neither side is ever at full
        // weight and the blend meets the plain audio without a repeated step.
        const float w = static_cast<float>(i + 1) / static_cast<float>(fade + 1);
        staging[i] = tap.cut_before_[i] * (1.0f - w) + staging[i] * w;
      }
      tap.block_out_.clear();
      if (!tap.resampler_.process(staging, tap.block_out_).has_value()) {
        tap.fade_out_or_stop();
      } else {
        if (tap.metrics_) tap.metrics_->media_reached_output.store(true, std::memory_order_relaxed);
        std::copy_n(tap.block_out_.begin(), std::min(tap.block_out_.size(), tap.last_out_.size()),
                    tap.last_out_.begin());
        if (tap.fade_in_pending_) {
          const std::size_t m = tap.block_out_.size();
          for (std::size_t i = 0; i < m; ++i)
            tap.block_out_[i] *= static_cast<float>(i + 1) / static_cast<float>(m);
          tap.fade_in_pending_ = false;
        }
        tap.produced_len_ = std::min(tap.block_out_.size(), TAP_BLOCK_SAMPLES);
      }
    }
  }
  // Cleared on every path, or the next align_cuts would score this tap with samples from an old
  // cut.
  tap.cut_fade_ = 0;
  add_stretched(tap.produced(), out, stretch);
}

void ChannelReceiver::mix_block(std::span<float> out) noexcept {
  const std::size_t n = out.size();
  const bool resetting = handle_.reset_in_progress && handle_.reset_in_progress->load(std::memory_order_acquire);
  bool generation_moved = false;
  if (handle_.reset_generation) {
    const std::uint64_t generation = handle_.reset_generation->load(std::memory_order_acquire);
    generation_moved = generation != seen_generation_;
    seen_generation_ = generation;
  }
  if (resetting || generation_moved) {
    std::fill(out.begin(), out.end(), 0.0f);
    // The copy is silenced as well, so that a busy lock further down cannot bring back audio from
    // before the reset. A generation that moved without a reset in progress still goes on to mix
    // new audio.
    if (last_block_.size() == n) std::fill(last_block_.begin(), last_block_.end(), 0.0f);
    if (resetting) return;
  }

  std::unique_lock lock(handle_.tap_map->lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    // A copy of another length cannot stand in for this block, so a changed block size gives
    // silence here.
    if (last_block_.size() == n) {
      std::copy(last_block_.begin(), last_block_.end(), out.begin());
    } else {
      std::fill(out.begin(), out.end(), 0.0f);
    }
    return;
  }
  std::fill(out.begin(), out.end(), 0.0f);
  group_plans_.clear();

  std::uint32_t target = handle_.target_cell->load(std::memory_order_relaxed);
  survey(target);
  classify(target);
  align_cuts();
  if (handle_.is_adaptive) {
    target = adapt(target);
    handle_.target_cell->store(target, std::memory_order_relaxed);
  }
  if (std::any_of(group_plans_.begin(), group_plans_.end(), [](const GroupPlan& p) { return !p.is_waiting; }))
    has_played_ = true;

  const std::size_t stretch = stretch_of(n);
  for (auto& [key, tap] : handle_.tap_map->taps) {
    if (tap.passed_over_) {
      // Kept in step with the group it is left out of, so that it lines up again when it rejoins.
      const GroupPlan& plan = group_plans_[tap.plan_];
      if (!plan.is_waiting && !plan.is_underrun) {
        // If the group moves by 1024 and this tap holds 700, all 700 go and 324 are added to the
        // debt, which judge_lag takes from samples arriving later. A waiting or underrun group
        // consumes nothing, so neither does this tap.
        const std::size_t moved = tap.need() + plan.drop_count;
        const std::size_t skipped = tap.skip(std::min(tap.last_avail_, moved));
        tap.lag_debt_ += moved - skipped;
      }
      continue;
    }
    if (!tap.taking_part_ || group_plans_[tap.plan_].is_waiting) continue;
    play(tap, out, stretch);
  }
  last_block_.assign(out.begin(), out.end());
}

bool ChannelReceiver::short_of_audio() const noexcept {
  std::unique_lock lock(handle_.tap_map->lock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  return std::any_of(handle_.tap_map->taps.begin(), handle_.tap_map->taps.end(), [](const auto& entry) {
    const PlaybackTap& tap = entry.second;
    // A tap about to fade in is left out, as is one whose source has gone idle, so a consumer does
    // not wait for audio that may never come.
    return tap.is_started_ && !tap.fade_in_pending_ && !tap.is_lagging_ && tap.idle_blocks_ < TAP_IDLE_BLOCKS &&
           tap.ring_.queued() < tap.need();
  });
}

void ChannelReceiver::prefix_mix(std::string_view prefix, std::span<float> out) noexcept {
  std::fill(out.begin(), out.end(), 0.0f);
  std::unique_lock lock(handle_.tap_map->lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const std::size_t stretch = stretch_of(out.size());
  // The map is ordered, so keys sharing a prefix sit together and the first one without it ends
  // the search. An empty prefix matches every tap. Taps that produced nothing in the last mix add
  // silence.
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
  // A block of 1500 takes the plain copy: up to 1024 samples are written and the places after them
  // stay zero.
  if (out.size() >= 2 * TAP_BLOCK_SAMPLES) {
    add_stretched(produced, out, out.size() / TAP_BLOCK_SAMPLES);
  } else {
    std::copy_n(produced.begin(), std::min(out.size(), produced.size()), out.begin());
  }
}

}  // namespace tavrin::audio::stream_recv
