#include "audio/effects/runtime_effect.h"

#include "audio/effects/effect.h"

namespace tavrin::audio::effects {

namespace {

template <std::size_t I>
auto& alternative(RuntimeEffect::Variant& v) noexcept {
  return *std::get_if<I>(&v);
}

}  // namespace

void RuntimeEffect::process_with_sidechain(std::span<float> samples,
                                           std::optional<std::span<const float>> sidechain) noexcept {
  static_assert(Effect<eq::EqEffect> && Effect<lufs_meter::LufsMeterEffect>);
  (void)sidechain;
  switch (effect_.index()) {
    case 0:
      alternative<0>(effect_).process(samples);
      break;
    case 1:
      alternative<1>(effect_).process(samples);
      break;
    case 2:
      alternative<2>(effect_).process(samples);
      break;
    case 3:
      alternative<3>(effect_).process(samples);
      break;
    case 4:
      alternative<4>(effect_).process(samples, BLOCK_FRAMES);
      break;
    case 5: {
      const std::size_t channels = samples.size() / BLOCK_FRAMES;
      level_meter::update_meter(alternative<5>(effect_), samples.first(channels * BLOCK_FRAMES), channels);
      break;
    }
    case 6:
      alternative<6>(effect_).process(samples, BLOCK_FRAMES);
      break;
    case 7:
      alternative<7>(effect_).tap(samples);
      break;
    case 8:
      alternative<8>(effect_).process(samples, BLOCK_FRAMES);
      break;
    default:
      break;
  }
}

}  // namespace tavrin::audio::effects
