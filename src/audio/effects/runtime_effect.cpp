/*
 * Hands one audio block to the processor or meter that the variant holds. The block and its
 * sidechain are first scanned for NaN and infinities, and a bad one is replaced by silence and
 * counted; only then does the switch pick the processing call. The case labels and the access to
 * the alternative both go by type and must name the same one.
 */
#include "audio/effects/runtime_effect.h"

#include "audio/effects/effect.h"
#include "audio/effects/flush_denormals.h"
#include "audio/health/health.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace tavrin::audio::effects {

namespace {

using Variant = RuntimeEffect::Variant;

// The position of alternative T, so that the cases below name types, not numbers.
template <typename T, std::size_t I = 0>
consteval std::size_t index_of() {
  // Ends the recursion: a type that is not in the variant runs past the last index and stops the
  // build here. For MuteEffect, index 0 does not match and index 1 is returned.
  static_assert(I < std::variant_size_v<Variant>, "not an alternative");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Variant>, T>) {
    return I;
  } else {
    return index_of<T, I + 1>();
  }
}

template <typename T>
T& as(Variant& v) noexcept {
  // get_if returns null when another alternative is held, so this may be called only under the
  // case label of the same T.
  return *std::get_if<T>(&v);
}

// The sidechain that stands in for one holding a NaN or an infinity.
constexpr std::array<float, STEREO_BLOCK_SAMPLES> SILENT_SIDECHAIN{};

// RT: NaN and infinities in `samples`; a bit test the compiler vectorises.
std::size_t count_non_finite(std::span<const float> samples) noexcept {
  // A float is NaN or infinite exactly when all eight exponent bits are set; sign and mantissa do
  // not matter. 1.0f is 0x3f800000 and passes, while infinity is 0x7f800000 and is counted.
  std::size_t n = 0;
  for (const float x : samples)
    n += (std::bit_cast<std::uint32_t>(x) & 0x7f800000u) == 0x7f800000u ? std::size_t{1} : std::size_t{0};
  return n;
}

}  // namespace

void RuntimeEffect::process_with_sidechain(std::span<float> samples,
                                           std::optional<std::span<const float>> sidechain) noexcept {
  static_assert(Effect<eq::EqEffect> && Effect<lufs_meter::LufsMeterEffect> && Effect<limiter::LimiterEffect> &&
                Effect<delay::DelayEffect> && Effect<reverb::ReverbEffect> && Effect<declick::DeclickEffect> &&
                Effect<de_esser::DeEsserEffect>);
  // Must live until the function returns, so that it covers the processing call; the caller's
  // floating-point mode comes back when it is destroyed.
  const FlushDenormals flush;
  // A filter, envelope or delay line that takes in one NaN or infinity holds it for good, so
  // such an input block is processed as silence instead: the effect's state never sees it.
  if (const std::size_t bad = count_non_finite(samples); bad > 0) {
    // One bad sample silences the whole block, but only the bad ones are counted: three NaN in
    // 2048 samples add 3. The effect still runs, so tails and envelopes move on.
    std::fill(samples.begin(), samples.end(), 0.0f);
    health::count(health::NON_FINITE_INPUT_SAMPLES, bad);
  }
  if (sidechain) {
    if (const std::size_t bad = count_non_finite(*sidechain); bad > 0) {
      // The caller's sidechain is read-only, so the view is pointed at static zeros instead. It
      // stays set, because an absent sidechain means something else to the dynamics kinds than a
      // silent one.
      sidechain = std::span<const float>(SILENT_SIDECHAIN).first(std::min(sidechain->size(), SILENT_SIDECHAIN.size()));
      health::count(health::NON_FINITE_INPUT_SAMPLES, bad);
    }
  }
  // An alternative without a case of its own falls to the default, which leaves the block as it is
  // and gives no build error.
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
      // The channel count follows from the block size: 2048 samples are two channels. Samples
      // beyond a whole multiple of BLOCK_FRAMES are dropped, and fewer than BLOCK_FRAMES give zero
      // channels and an empty span.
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
