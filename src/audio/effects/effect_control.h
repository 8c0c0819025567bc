#pragma once

#include "audio/plugins/param_ring.h"
#include "audio/streams/atomic_f32.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tavrin::audio::effects {

// How a number from a node's record or from a live update becomes the stored form of its cell.
// The same conversion serves both, so a rebuilt instance and an updated one agree.
struct Conversion {
  enum class Kind : std::uint8_t {
    Gain,   // dB -> linear, -60 dB and below give 0
    Level,  // dB -> linear, never below LEVEL_FLOOR (the value divides)
    Clamp,  // stored as given, limited to [lo, hi]
  };
  Kind kind = Kind::Clamp;
  float lo = -std::numeric_limits<float>::infinity();
  float hi = std::numeric_limits<float>::infinity();

  float apply(float value) const noexcept;
};

// One numeric key of a control kind and the cell it sets.
template <typename Cells>
struct NumberParam {
  std::string_view key;
  streams::AtomicF32 Cells::* cell;
  Conversion conversion;
};

// Cells of each control kind, in the order of the kind's table. Every instance of a node reads
// them once per block; only the pipeline control thread writes them.
struct GainCells {
  streams::AtomicF32 gain;  // linear
  static std::span<const NumberParam<GainCells>> params() noexcept;
};
struct MuteCells {
  std::atomic<bool> muted{false};
  static std::span<const NumberParam<MuteCells>> params() noexcept { return {}; }
};
struct ChannelBalanceCells {
  streams::AtomicF32 left;   // linear
  streams::AtomicF32 right;  // linear
  static std::span<const NumberParam<ChannelBalanceCells>> params() noexcept;
};
struct SaturatorCells {
  streams::AtomicF32 threshold;  // linear, at least LEVEL_FLOOR
  streams::AtomicF32 drive;      // linear
  static std::span<const NumberParam<SaturatorCells>> params() noexcept;
};
inline constexpr std::size_t EQ_BANDS = 10;
struct EqCells {
  std::array<streams::AtomicF32, EQ_BANDS> gains_db;  // band 1 lowest, dB as given
  static std::span<const NumberParam<EqCells>> params() noexcept { return {}; }
};
struct LimiterCells {
  streams::AtomicF32 ceiling;     // linear, at least LEVEL_FLOOR
  streams::AtomicF32 release_ms;  // at least 0.1
  static std::span<const NumberParam<LimiterCells>> params() noexcept;
};
struct CompressorCells {
  streams::AtomicF32 threshold_db;
  streams::AtomicF32 ratio;       // at least 1
  streams::AtomicF32 attack_ms;   // at least 0.01
  streams::AtomicF32 release_ms;  // at least 0.1
  streams::AtomicF32 knee_db;     // 0 to 48
  streams::AtomicF32 makeup_db;
  static std::span<const NumberParam<CompressorCells>> params() noexcept;
};
struct NoiseGateCells {
  streams::AtomicF32 threshold_db;
  streams::AtomicF32 range_db;    // at most 0
  streams::AtomicF32 attack_ms;   // at least 0.01
  streams::AtomicF32 hold_ms;     // at least 0
  streams::AtomicF32 release_ms;  // at least 0.1
  static std::span<const NumberParam<NoiseGateCells>> params() noexcept;
};
struct DelayCells {
  streams::AtomicF32 time_ms;   // at least 1
  streams::AtomicF32 feedback;  // 0 .. 0.95
  streams::AtomicF32 mix;       // 0 .. 1
  static std::span<const NumberParam<DelayCells>> params() noexcept;
};
struct ReverbCells {
  streams::AtomicF32 room_size;  // each 0 .. 1
  streams::AtomicF32 damping;
  streams::AtomicF32 width;
  streams::AtomicF32 mix;
  static std::span<const NumberParam<ReverbCells>> params() noexcept;
};
struct NoiseSuppressorCells {
  // Stored unchanged when an instance is first built; an update stores at least 0.
  streams::AtomicF32 attenuation_limit_db;
  streams::AtomicF32 post_filter_beta;  // at least 0
  streams::AtomicF32 min_thresh_db;
  streams::AtomicF32 max_erb_thresh_db;
  streams::AtomicF32 max_df_thresh_db;
  static std::span<const NumberParam<NoiseSuppressorCells>> params() noexcept;
};
struct DeclickCells {
  streams::AtomicF32 sensitivity;   // 0 .. 1
  streams::AtomicF32 max_width_ms;  // 0.3 .. 5
  static std::span<const NumberParam<DeclickCells>> params() noexcept;
};
struct DeEsserCells {
  streams::AtomicF32 frequency;     // Hz, 2000 .. 16000
  streams::AtomicF32 threshold_db;  // -80 .. 0
  streams::AtomicF32 ratio;         // 1 .. 12
  static std::span<const NumberParam<DeEsserCells>> params() noexcept;
};

// A shared handle on one node's cells; copies share them.
template <typename Cells>
class Control {
 public:
  Control() : cells_(std::make_shared<Cells>()) {}

  Cells& cells() const noexcept { return *cells_; }
  const std::shared_ptr<Cells>& shared() const noexcept { return cells_; }

  // Stores `value` under `key` with the key's conversion; false (nothing stored) when this kind
  // has no such numeric key.
  bool store_number(std::string_view key, float value) const noexcept {
    for (const auto& param : Cells::params()) {
      if (param.key == key) {
        ((*cells_).*(param.cell)).store(param.conversion.apply(value));
        return true;
      }
    }
    return false;
  }

 private:
  std::shared_ptr<Cells> cells_;
};

using GainControl = Control<GainCells>;
using MuteControl = Control<MuteCells>;
using ChannelBalanceControl = Control<ChannelBalanceCells>;
using SaturatorControl = Control<SaturatorCells>;
using EqControl = Control<EqCells>;
using LimiterControl = Control<LimiterCells>;
using CompressorControl = Control<CompressorCells>;
using NoiseGateControl = Control<NoiseGateCells>;
using DelayControl = Control<DelayCells>;
using ReverbControl = Control<ReverbCells>;
using NoiseSuppressorControl = Control<NoiseSuppressorCells>;
using DeclickControl = Control<DeclickCells>;
using DeEsserControl = Control<DeEsserCells>;

// A plugin node's control: its parameter ring, shared by every instance of the node.
class PluginControl {
 public:
  explicit PluginControl(std::shared_ptr<plugins::param_ring::ParamRing> ring) noexcept : ring_(std::move(ring)) {}
  const std::shared_ptr<plugins::param_ring::ParamRing>& ring() const noexcept { return ring_; }
  bool store_number(std::string_view, float) const noexcept { return false; }

 private:
  std::shared_ptr<plugins::param_ring::ParamRing> ring_;
};

// The live parameter cells of one effect node, one alternative per adjustable kind, in the
// order of the node kinds. Meter nodes have none. Copies share the cells.
class EffectControl {
 public:
  using Variant = std::variant<GainControl, MuteControl, ChannelBalanceControl, SaturatorControl, EqControl,
                               LimiterControl, CompressorControl, NoiseGateControl, DelayControl, ReverbControl,
                               NoiseSuppressorControl, DeclickControl, DeEsserControl, PluginControl>;

  template <typename C>
    requires std::is_constructible_v<Variant, C>
  EffectControl(C control) : control_(std::move(control)) {}  // NOLINT: implicit by design

  const Variant& variant() const noexcept { return control_; }
  template <typename C>
  const C* get_if() const noexcept {
    return std::get_if<C>(&control_);
  }
  template <typename C>
  bool holds() const noexcept {
    return std::holds_alternative<C>(control_);
  }

  // A numeric key of an update ("gainDb", "ratio", ...): stored with its conversion when this
  // control's kind has it; false and nothing stored otherwise.
  bool store_number(std::string_view key, float value) const noexcept;
  // "muted": only a mute control takes it.
  bool store_flag(std::string_view key, bool value) const noexcept;
  // Element `band` (from 0) of "gainsDb", in dB: only an equaliser control takes it, and only
  // for the ten bands.
  bool store_band(std::size_t band, float gain_db) const noexcept;

 private:
  Variant control_;
};

}  // namespace tavrin::audio::effects
