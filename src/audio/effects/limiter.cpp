#include "audio/effects/limiter.h"

#include "audio/effects/db.h"
#include "audio/effects/gr_handle.h"
#include "audio/effects/one_pole.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tavrin::audio::effects::limiter {

std::uint32_t lookahead_frames(float lookahead_ms, std::uint32_t sample_rate) noexcept {
  const float ms = std::min(at_least(lookahead_ms, MIN_LOOKAHEAD_MS), MAX_LOOKAHEAD_MS);
  const double frames = std::floor(static_cast<double>(sample_rate) * static_cast<double>(ms) / 1000.0);
  if (frames >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(frames));
}

LimiterEffect::LimiterEffect(LimiterControl control, std::uint32_t lookahead, std::uint32_t sample_rate,
                             std::shared_ptr<streams::AtomicF32> gr)
    : control_(std::move(control)),
      delay_(2 * static_cast<std::size_t>(std::max<std::uint32_t>(lookahead, 1)), 0.0f),
      segment_(static_cast<std::size_t>(std::max<std::uint32_t>(lookahead, 1)) + 1, 0.0f),
      suffix_(segment_.size(), 0.0f),
      gr_(std::move(gr)),
      lookahead_(std::max<std::uint32_t>(lookahead, 1)),
      sample_rate_(sample_rate) {}

LimiterEffect::Made LimiterEffect::create(const graph::LimiterData& record, std::uint32_t sample_rate) {
  LimiterControl control;
  control.store_number("ceilingDb", record.ceiling_db);
  control.store_number("releaseMs", record.release_ms);
  auto gr = new_gr_cell();
  return Made{from_state(control, lookahead_frames(record.lookahead_ms, sample_rate), sample_rate, gr),
              control, gr};
}

LimiterEffect LimiterEffect::from_state(LimiterControl control, std::uint32_t lookahead, std::uint32_t sample_rate,
                                        std::shared_ptr<streams::AtomicF32> gr) {
  return LimiterEffect(std::move(control), lookahead, sample_rate, std::move(gr));
}

void LimiterEffect::process(std::span<float> samples, std::uint32_t frames) noexcept {
  const float ceiling = std::max(control_.cells().ceiling.load(), LEVEL_FLOOR);
  const float release = one_pole_coefficient(at_least(control_.cells().release_ms.load(), 0.1f), sample_rate_);
  const std::size_t n = std::min<std::size_t>(frames, samples.size() / 2);
  const std::size_t length = lookahead_;
  float gain = gain_;
  float smallest = 1.0f;
  float limited_peak = -1.0f;  // the peak whose target is `limited_target`
  float limited_target = 1.0f;
  float* __restrict s = samples.data();
  float* __restrict line = delay_.data();
  std::size_t position = position_;
  // The window in locals: the loop keeps them in registers.
  float* __restrict segment = segment_.data();
  float* __restrict suffix = suffix_.data();
  const std::size_t width = segment_.size();
  std::size_t at = segment_at_;
  float prefix = prefix_;
  for (std::size_t i = 0; i < n; ++i) {
    const float left = s[2 * i];
    const float right = s[2 * i + 1];
    const float out_left = line[2 * position];
    const float out_right = line[2 * position + 1];
    line[2 * position] = left;
    line[2 * position + 1] = right;
    position = position + 1 == length ? 0 : position + 1;

    // The window spans the frame leaving now (L frames old) up to the one just stored: the end
    // of the previous segment from `at` + 1 on, and the current one up to `at`.
    const float newest = std::max(std::fabs(left), std::fabs(right));
    segment[at] = newest;
    prefix = at == 0 ? newest : std::max(prefix, newest);
    float peak = prefix;
    if (at + 1 < width) {
      peak = std::max(suffix[at + 1], prefix);
      ++at;
    } else {
      // The segment is whole: its maxima from each frame to its end serve the next one.
      float tail = segment[width - 1];
      suffix[width - 1] = tail;
      for (std::size_t k = width - 1; k-- > 0;) suffix[k] = tail = std::max(segment[k], tail);
      at = 0;
    }

    float target = 1.0f;
    if (peak > ceiling) {
      // The window's maximum stays the same for many frames at a time, and so does its target.
      if (peak != limited_peak) {
        limited_peak = peak;
        limited_target = ceiling / peak;
        // Rounding may land a hair above the exact quotient; the product must stay at or below C.
        // One step towards 0 of a positive float is its bits less one.
        while (limited_target * peak > ceiling)
          limited_target = std::bit_cast<float>(std::bit_cast<std::uint32_t>(limited_target) - 1u);
      }
      target = limited_target;
    }
    // A gain already at its target stays there: the release step would give it back unchanged,
    // and skipping it frees the loop from waiting on the step.
    if (target < gain) {
      gain = target;
    } else if (target != gain) {
      gain = std::min(gain + (target - gain) * (1.0f - release), target);
    }
    smallest = std::min(smallest, gain);
    s[2 * i] = out_left * gain;
    s[2 * i + 1] = out_right * gain;
  }
  position_ = position;
  segment_at_ = at;
  prefix_ = prefix;
  gain_ = gain;
  gr_->store(smallest);
}

}  // namespace tavrin::audio::effects::limiter
