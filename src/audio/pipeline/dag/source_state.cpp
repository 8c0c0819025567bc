#include "audio/pipeline/dag/source_state.h"

#include <algorithm>

#include "audio/effects/db.h"
#include "audio/health/health.h"
#include "logs/log.h"

namespace tavrin::audio::pipeline::dag {

namespace {

void add(const SourceStats::Cell& cell, std::size_t n) noexcept { cell->fetch_add(n, std::memory_order_relaxed); }

bool within_xrun_window(clock::Instant last_data, clock::Instant now) noexcept {
  return now - last_data <= XRUN_WINDOW;
}

}  // namespace

void SourceState::step(clock::Instant now) noexcept {
  if (paused && paused->load(std::memory_order_relaxed)) {
    flush();
    return;
  }
  if (reset_generation) {
    const std::uint64_t generation = reset_generation->load(std::memory_order_acquire);
    if (generation != seen_generation) {
      seen_generation = generation;
      flush();
      return;
    }
  }
  if (trim) trim_queue(now);

  const std::span<float> out(block);
  std::size_t filled = staging.pop(out);
  while (filled < out.size()) {
    refill(now);
    if (staging.empty()) {
      const std::size_t zeroed = out.size() - filled;
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(filled), out.end(), 0.0f);
      add(within_xrun_window(last_data, now) ? stats.xrun_samples : stats.stalled_samples, zeroed);
      if (online && ring.producer_alive() && !ring.at_end()) {
        add(stats.padded_samples, zeroed);
        health::count(health::SOURCE_PADDED_SAMPLES, zeroed);
      }
      break;
    }
    filled += staging.pop(out.subspan(filled));
  }

  // The cell holds whatever the interface sent (1e39 reads as an infinity): kept finite here.
  const float gain = volume ? effects::clamp_linear_gain(volume->load()) : 1.0f;
  if (gain != 1.0f) {
    for (float& sample : block) sample *= gain;
  }
  if (meter) effects::level_meter::update_meter(*meter, block, channels);
  fill_ports(ports, block, channels, true);
  stats.ring_level_samples->store(ring.queued(), std::memory_order_relaxed);
}

void SourceState::take_over(SourceState& old) noexcept {
  if (old.channels != channels || old.resampler.has_value() != resampler.has_value()) return;
  if (!old.ring.producer_alive() || !ring.producer_alive()) return;
  if (paused && paused->load(std::memory_order_relaxed)) return;
  // Where the old graph's next sample stands; a ring never written holds nothing to go on from.
  const std::optional<std::int64_t> next = old.leading ? std::optional(old.play_position) : old.ring.stream_position();
  if (next) {
    lead_in = std::move(old.ring);
    leading = true;
    play_position = *next;
  }
  std::swap(pending, old.pending);
  std::swap(staging, old.staging);
  last_data = old.last_data;
  standing_blocks = old.standing_blocks;
  // A seek the old source has already honoured is not honoured again (that would drop it all).
  seen_generation = old.seen_generation;
}

std::size_t SourceState::take_lead_in(std::span<float> out) noexcept {
  const auto whole = [&](std::int64_t samples) {
    const auto n = static_cast<std::size_t>(samples);
    return n - n % channels;
  };
  // The count first: a stamp is written before the samples it stands for.
  const bool written = ring.queued() > 0;
  std::optional<std::int64_t> here = ring.stream_position();
  if (!here && written) {
    // Samples its producer never stamped cannot be lined up: they are played as they come.
    leading = false;
    return 0;
  }
  if (here && *here < play_position) {
    add(stats.consumed_samples, ring.skip(whole(play_position - *here)));
    here = ring.stream_position();
  }
  if (here && *here == play_position && ring.queued() > 0) {
    leading = false;
    return 0;
  }
  // The old ring may lag too, when the old source was itself still leading in.
  if (const auto there = lead_in.stream_position(); there && *there < play_position)
    (void)lead_in.skip(whole(play_position - *there));
  const bool ahead = here && *here > play_position;
  const std::size_t wanted = ahead ? std::min(out.size(), whole(*here - play_position)) : out.size();
  const std::size_t got = lead_in.pop(out.first(wanted));
  play_position += static_cast<std::int64_t>(got);
  // Everything before this ring's next sample was written to the old ring before it: an old
  // ring that cannot give it has lost its producer, and the rest never comes.
  if (ahead && got < wanted) leading = false;
  return got;
}

void SourceState::flush() noexcept {
  leading = false;
  ring.skip_all();
  pending.clear();
  staging.clear();
  std::fill(block.begin(), block.end(), 0.0f);
  for (Port& port : ports) std::fill(port.buffer.begin(), port.buffer.end(), 0.0f);
}

void SourceState::drop_backlog() noexcept {
  const std::size_t queued = ring.queued();
  if (queued <= target) return;
  std::size_t drop = queued - target;
  drop -= drop % channels;
  add(stats.consumed_samples, ring.skip(drop));
}

bool SourceState::keep_backlog_short() noexcept {
  const std::size_t queued = ring.queued();
  if (queued < 2 * target) {
    standing_blocks = 0;
    return false;
  }
  if (++standing_blocks < STANDING_BACKLOG_BLOCKS) return false;
  standing_blocks = 0;
  // The source is playing: the cut is crossfaded as a trim's is, and what stays queued (the
  // faded frames included) is one block.
  const std::size_t fade = TRIM_FADE_FRAMES * channels;
  if (target < fade) {
    drop_backlog();
    return true;
  }
  std::size_t drop = queued - target - fade;
  drop -= drop % channels;
  add(stats.consumed_samples, cut_with_fade(drop));
  return true;
}

std::size_t SourceState::cut_with_fade(std::size_t drop) noexcept {
  const std::size_t fade = TRIM_FADE_FRAMES * channels;
  crossfade.clear();
  crossfade.resize(fade);
  ring.pop(crossfade);
  ring.skip(drop);
  // The fresh audio after the cut goes into the tail of `pending` first, then is blended over
  // the old audio in place.
  const std::size_t at = pending.size();
  pending.resize(at + fade);
  ring.pop(std::span<float>(pending).subspan(at));
  for (std::size_t k = 0; k < fade; ++k) {
    const float w = std::min(static_cast<float>(k / channels) / 31.0f, 1.0f);
    pending[at + k] = (1.0f - w) * crossfade[k] + w * pending[at + k];
  }
  return drop + 2 * fade;
}

std::size_t SourceState::take_from_ring(std::vector<float>& to, std::size_t n, clock::Instant now) noexcept {
  if (n == 0) return 0;
  const std::size_t at = to.size();
  to.resize(at + n);  // within the capacity the compiler reserved
  std::size_t got = 0;
  if (leading) got = take_lead_in(std::span<float>(to).subspan(at, n));
  if (!leading) got += ring.pop(std::span<float>(to).subspan(at + got));
  to.resize(at + got);
  if (got > 0) {
    add(stats.consumed_samples, got);
    last_data = now;
  }
  return got;
}

void SourceState::trim_queue(clock::Instant now) noexcept {
  const std::size_t queued = ring.queued();
  if (queued <= 4 * target) return;
  std::size_t drop = std::min(queued - 2 * target, TRIM_DROP_FRAMES * channels);
  drop -= drop % channels;
  if (drop == 0 || queued < drop + TRIM_DROP_FRAMES * channels) return;

  (void)cut_with_fade(drop);
  add(stats.consumed_samples, drop + TRIM_DROP_FRAMES * channels);
  add(stats.trimmed_samples, drop + TRIM_FADE_FRAMES * channels);
  health::count(health::SOURCE_TRIM_DROPPED_SAMPLES, drop + TRIM_FADE_FRAMES * channels);
  last_data = now;
}

void SourceState::refill(clock::Instant now) noexcept {
  if (!resampler) {
    const std::size_t chunk = REFILL_FRAMES * channels;
    chunk_out.clear();
    const std::size_t from_pending = std::min(pending.size(), chunk);
    chunk_out.insert(chunk_out.end(), pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(from_pending));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(from_pending));
    take_from_ring(chunk_out, chunk - from_pending, now);
  } else {
    const std::size_t need = channels * resampler->chunk_frames();
    if (pending.size() < need) take_from_ring(pending, need - pending.size(), now);
    if (pending.size() < need) return;
    chunk_out.clear();
    auto converted = resampler->process_chunk(std::span<const float>(pending).first(need), chunk_out);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(need));
    // The resampler has counted the failure; the xrun thread reports it.
    if (!converted) return;
  }

  chunk_out.resize(chunk_out.size() - chunk_out.size() % channels);
  if (chunk_out.empty()) return;
  if (!online) {
    TLOG_INFO("source online", logs::field("source", name));
    online = true;
  }
  const std::size_t pushed = staging.push(chunk_out);
  if (pushed < chunk_out.size()) health::count(health::STAGING_OVERRUN_SAMPLES, chunk_out.size() - pushed);
}

}  // namespace tavrin::audio::pipeline::dag
