#include "audio/effects/runtime_effect.h"

#include "audio/effects/effect.h"
#include "audio/effects/flush_denormals.h"

namespace tavrin::audio::effects {

namespace {

using Variant = RuntimeEffect::Variant;

// The position of alternative T, so that the cases below name types, not numbers.
template <typename T, std::size_t I = 0>
consteval std::size_t index_of() {
  static_assert(I < std::variant_size_v<Variant>, "not an alternative");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Variant>, T>) {
    return I;
  } else {
    return index_of<T, I + 1>();
  }
}

template <typename T>
T& as(Variant& v) noexcept {
  return *std::get_if<T>(&v);
}

}  // namespace

void RuntimeEffect::process_with_sidechain(std::span<float> samples,
                                           std::optional<std::span<const float>> sidechain) noexcept {
  static_assert(Effect<eq::EqEffect> && Effect<lufs_meter::LufsMeterEffect> && Effect<limiter::LimiterEffect> &&
                Effect<delay::DelayEffect> && Effect<reverb::ReverbEffect> && Effect<declick::DeclickEffect> &&
                Effect<de_esser::DeEsserEffect>);
  const FlushDenormals flush;
  switch (effect_.index()) {
    case index_of<gain::GainEffect>():
      as<gain::GainEffect>(effect_).process(samples);
      break;
    case index_of<mute::MuteEffect>():
      as<mute::MuteEffect>(effect_).process(samples);
      break;
    case index_of<channel_balance::ChannelBalanceEffect>():
      as<channel_balance::ChannelBalanceEffect>(effect_).process(samples);
      break;
    case index_of<saturator::SaturatorEffect>():
      as<saturator::SaturatorEffect>(effect_).process(samples);
      break;
    case index_of<eq::EqEffect>():
      as<eq::EqEffect>(effect_).process(samples, BLOCK_FRAMES);
      break;
    case index_of<level_meter::MeterHandle>(): {
      const std::size_t channels = samples.size() / BLOCK_FRAMES;
      level_meter::update_meter(as<level_meter::MeterHandle>(effect_), samples.first(channels * BLOCK_FRAMES),
                                channels);
      break;
    }
    case index_of<lufs_meter::LufsMeterEffect>():
      as<lufs_meter::LufsMeterEffect>(effect_).process(samples, BLOCK_FRAMES);
      break;
    case index_of<waveform::WaveformHandle>():
      as<waveform::WaveformHandle>(effect_).tap(samples);
      break;
    case index_of<limiter::LimiterEffect>():
      as<limiter::LimiterEffect>(effect_).process(samples, BLOCK_FRAMES);
      break;
    case index_of<compressor::CompressorEffect>():
      as<compressor::CompressorEffect>(effect_).process_inner(samples, sidechain, BLOCK_FRAMES);
      break;
    case index_of<noise_gate::NoiseGateEffect>():
      as<noise_gate::NoiseGateEffect>(effect_).process_inner(samples, sidechain, BLOCK_FRAMES);
      break;
    case index_of<delay::DelayEffect>():
      as<delay::DelayEffect>(effect_).process(samples, BLOCK_FRAMES);
      break;
    case index_of<reverb::ReverbEffect>():
      as<reverb::ReverbEffect>(effect_).process(samples, BLOCK_FRAMES);
      break;
    case index_of<declick::DeclickEffect>():
      as<declick::DeclickEffect>(effect_).process(samples, BLOCK_FRAMES);
      break;
    case index_of<de_esser::DeEsserEffect>():
      as<de_esser::DeEsserEffect>(effect_).process(samples, BLOCK_FRAMES);
      break;
    case index_of<noise_suppressor::NoiseSuppressorEffect>():
      as<noise_suppressor::NoiseSuppressorEffect>(effect_).process(samples, BLOCK_FRAMES);
      break;
    case index_of<plugins::host_api::HostedEffect>():
      as<plugins::host_api::HostedEffect>(effect_).process(samples, BLOCK_FRAMES);
      break;
    default:
      break;
  }
}

}  // namespace tavrin::audio::effects
