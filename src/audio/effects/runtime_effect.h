#pragma once

#include "audio/effects/channel_balance.h"
#include "audio/effects/compressor.h"
#include "audio/effects/de_esser.h"
#include "audio/effects/declick.h"
#include "audio/effects/delay.h"
#include "audio/effects/eq.h"
#include "audio/effects/gain.h"
#include "audio/effects/level_meter.h"
#include "audio/effects/limiter.h"
#include "audio/effects/lufs_meter.h"
#include "audio/effects/mute.h"
#include "audio/effects/noise_gate.h"
#include "audio/effects/reverb.h"
#include "audio/effects/noise_suppressor/noise_suppressor.h"
#include "audio/effects/saturator.h"
#include "audio/effects/waveform.h"
#include "audio/plugins/host_api.h"

#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavrin::audio::effects {

// One effect or meter instance of an output graph: a closed set dispatched by a switch on the
// alternative, with no function table between the block loop and the processing code. The
// alternatives follow the node kinds; each further processor joins as one more alternative
// and one more case in process_with_sidechain.
class RuntimeEffect {
 public:
  using Variant = std::variant<gain::GainEffect,                        // 0
                               mute::MuteEffect,                        // 1
                               channel_balance::ChannelBalanceEffect,  // 2
                               saturator::SaturatorEffect,              // 3
                               eq::EqEffect,                            // 4
                               level_meter::MeterHandle,                // 5 LevelMeter
                               lufs_meter::LufsMeterEffect,             // 6 LufsMeter
                               waveform::WaveformHandle,                // 7 Waveform (waveform and spectrum)
                               limiter::LimiterEffect,                  // 8
                               compressor::CompressorEffect,            // 9
                               noise_gate::NoiseGateEffect,             // 10
                               delay::DelayEffect,                      // 11
                               reverb::ReverbEffect,                    // 12
                               declick::DeclickEffect,                  // 13
                               de_esser::DeEsserEffect,                 // 14
                               noise_suppressor::NoiseSuppressorEffect,  // 15
                               plugins::host_api::HostedEffect>;         // 16 Plugin

  template <typename T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, RuntimeEffect>)
  explicit RuntimeEffect(T&& effect) : effect_(std::forward<T>(effect)) {}

  // RT (output worker): no allocation, locks (the waveform tap only tries its lock), logging or
  // blocking calls; the loudness meter's library keeps its history as it goes.
  // Processes one block in place: channels x BLOCK_FRAMES interleaved samples, or one stereo
  // block for the pairwise kinds. Only the dynamics kinds read `sidechain`. Subnormal values
  // are flushed to zero meanwhile (see FlushDenormals). A block or sidechain holding a NaN or an
  // infinity is processed as silence and its bad samples counted in
  // health::NON_FINITE_INPUT_SAMPLES.
  void process_with_sidechain(std::span<float> samples, std::optional<std::span<const float>> sidechain) noexcept;

  const Variant& variant() const noexcept { return effect_; }
  Variant& variant() noexcept { return effect_; }

 private:
  Variant effect_;
};

}  // namespace tavrin::audio::effects
