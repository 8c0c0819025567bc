/*
 * Smooths the louder channel of each detector frame into an envelope, turns its level over the
 * threshold into a reduction in dB, and applies one gain to both channels in place. The control's
 * cells are read once at the top of a block, so a changed setting acts from the next block on. The
 * envelope carries over between blocks, and the smallest gain of a block goes out through the
 * shared cell.
 */
#include "audio/effects/compressor.h"

#include "audio/effects/db.h"
#include "audio/effects/one_pole.h"

#include <algorithm>
#include <cmath>

namespace tavrin::audio::effects::compressor {

namespace {
// Envelopes below this read as -120 dB.
constexpr float ENVELOPE_FLOOR = 0.000001f;
constexpr float SILENT_DB = -120.0f;
}  // namespace

CompressorEffect::CompressorEffect(CompressorControl control, std::uint32_t sample_rate,
                                   std::shared_ptr<streams::AtomicF32> gr) noexcept
    : control_(std::move(control)), gr_(std::move(gr)), sample_rate_(sample_rate) {}

void CompressorEffect::process_inner(std::span<float> samples, std::optional<std::span<const float>> sidechain,
                                     std::uint32_t frames) noexcept {
  const CompressorCells& cells = control_.cells();
  const float threshold = cells.threshold_db.load();
  const float ratio = at_least(cells.ratio.load(), 1.0f);
  const float attack = one_pole_coefficient(at_least(cells.attack_ms.load(), 0.01f), sample_rate_);
  const float release = one_pole_coefficient(at_least(cells.release_ms.load(), 0.1f), sample_rate_);
  // Clamped here as well as when stored, so no cell value can carry the knee's square to infinity.
  const float knee = std::min(at_least(cells.knee_db.load(), 0.0f), MAX_KNEE_DB);
  // Stored unchanged, so a live update may hold any number: past +120 dB it stays at +120.
  const float makeup = std::pow(10.0f, saturate_db(cells.makeup_db.load()) / 20.0f);
  const float slope = 1.0f - 1.0f / ratio;
  const float half_knee = knee / 2.0f;

  const std::size_t n = std::min<std::size_t>(frames, samples.size() / 2);
  // Compared with the requested frames rather than n, so an accepted key covers each index the
  // loop reads.
  const bool keyed = sidechain && sidechain->size() >= 2 * static_cast<std::size_t>(frames);
  const float* detector = keyed ? sidechain->data() : samples.data();
  float* s = samples.data();
  float env = envelope_;
  // Starts at unity, so a block without reduction, or with no frames, reports 1.
  float smallest = 1.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = std::max(std::fabs(detector[2 * i]), std::fabs(detector[2 * i + 1]));
    env += (d - env) * (1.0f - (d > env ? attack : release));
    const float level = env >= ENVELOPE_FLOOR ? 20.0f * std::log10(env) : SILENT_DB;
    const float over = level - threshold;
    float reduction = 0.0f;
    // The curve meets the straight line at the knee's upper edge: with slope 0.75 and knee 12,
    // over = 6 gives 0.75 x 144 / 24 = 4.5 dB, the same as 0.75 x 6.
    if (knee > 0.0f && over > -half_knee && over < half_knee) {
      reduction = slope * (over + half_knee) * (over + half_knee) / (2.0f * knee);
    } else if (over > 0.0f) {
      reduction = slope * over;
    }
    const float g = std::pow(10.0f, -reduction / 20.0f);
    smallest = std::min(smallest, g);
    s[2 * i] *= g * makeup;
    s[2 * i + 1] *= g * makeup;
  }
  envelope_ = env;
  gr_->store(smallest);
}

}  // namespace tavrin::audio::effects::compressor
