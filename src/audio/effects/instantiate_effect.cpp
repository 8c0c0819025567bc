/*
 * Builds the running processor for an effect record and decides whether an edited record can be
 * applied to the one already playing. instantiate_effect fetches the node's bypass flag, then
 * reuses the cells the registry holds under the node id or makes and enters new ones, so
 * successive instances of a node share their settings and readings. A control in the result means
 * that this call made or first registered it; it stays empty when the node's cells were found.
 * renew_live takes the same path with the node marked in registry.renewed, which makes the
 * record's values overwrite the found cells, and drops the instance.
 */
#include "audio/effects/instantiate_effect.h"

#include "audio/effects/channel_balance.h"
#include "audio/effects/compressor.h"
#include "audio/effects/de_esser.h"
#include "audio/effects/declick.h"
#include "audio/effects/delay.h"
#include "audio/effects/eq.h"
#include "audio/effects/gain.h"
#include "audio/effects/limiter.h"
#include "audio/effects/mute.h"
#include "audio/effects/noise_gate.h"
#include "audio/effects/noise_suppressor/noise_suppressor.h"
#include "audio/effects/offload/offload.h"
#include "audio/effects/reverb.h"
#include "audio/effects/saturator.h"
#include "audio/plugins/registry.h"
#include "logs/log.h"
#include "logs/targets.h"

#include <fmt/format.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>

namespace tavrin::audio::effects {

namespace {

using Spec = graph::EffectSpec;

// Must agree with the branches of instantiate_effect. A kind listed here without a branch there
// fails the static_assert at the end of that chain; a kind left out is reported as unsupported by
// runtime_supports, even if it has a branch.
template <typename T>
constexpr bool is_supported_kind =
    std::is_same_v<T, Spec::Gain> || std::is_same_v<T, Spec::Mute> || std::is_same_v<T, Spec::ChannelBalance> ||
    std::is_same_v<T, Spec::Saturator> || std::is_same_v<T, Spec::Eq> || std::is_same_v<T, Spec::LevelMeter> ||
    std::is_same_v<T, Spec::LufsMeter> || std::is_same_v<T, Spec::Waveform> || std::is_same_v<T, Spec::Spectrum> ||
    std::is_same_v<T, Spec::Limiter> || std::is_same_v<T, Spec::Compressor> || std::is_same_v<T, Spec::NoiseGate> ||
    std::is_same_v<T, Spec::Delay> || std::is_same_v<T, Spec::Reverb> || std::is_same_v<T, Spec::Declick> ||
    std::is_same_v<T, Spec::DeEsser> || std::is_same_v<T, Spec::NoiseSuppressor> || std::is_same_v<T, Spec::Plugin>;

// The record's "bypassed"; the meter records have none.
template <typename T>
bool initially_bypassed(const T& data) {
  // Decided at compile time from whether the record type has the member, so a record without one
  // still compiles and its node starts active.
  if constexpr (requires { data.bypassed; }) {
    return data.bypassed;
  } else {
    return false;
  }
}

// The common base of each result: the optional parts are empty and the latency is 0. The branches
// fill in what their kind adds afterwards, so a kind that delays the signal has to set
// latency_frames itself.
InstantiatedEffect make_result(RuntimeEffect effect, EffectRegistry::Entry<BypassFlag> bypass) {
  return InstantiatedEffect{.control = std::nullopt,
                            .effect = std::move(effect),
                            .meter = std::nullopt,
                            .lufs = std::nullopt,
                            .gr = std::nullopt,
                            .waveform = std::nullopt,
                            .bypass = std::move(bypass.value),
                            .bypass_created = bypass.created,
                            .full_width = false,
                            .latency_frames = 0};
}

// A kind with cells: an instance on the node's found control of kind C, else on a new one made
// from the record, entered and returned in `control`.
// Stores the values of `from` into the cells of `into`, as they are stored (converted already).
template <typename Cells>
void copy_values(const Control<Cells>& into, const Control<Cells>& from) {
  // Copies cell to cell instead of going through store_number, which would convert a second time:
  // -6 dB is held as 0.501187, and reading that as decibels again would give a gain of about 1.06.
  for (const auto& param : Cells::params()) (into.cells().*(param.cell)).store((from.cells().*(param.cell)).load());
  // The mute flag is no float setting, and a member pointer cannot name one element of the band
  // array, so both are copied by hand. A new kind of cells with values outside params() needs a
  // branch here too, or a renewal would miss them.
  if constexpr (std::is_same_v<Cells, MuteCells>) {
    into.cells().muted.store(from.cells().muted.load(std::memory_order_relaxed), std::memory_order_relaxed);
  } else if constexpr (std::is_same_v<Cells, EqCells>) {
    for (std::size_t band = 0; band < EQ_BANDS; ++band)
      into.cells().gains_db[band].store(from.cells().gains_db[band].load());
  }
}

// make_new runs only when its values are needed: for a node without cells of kind C, or for a
// renewed one. build receives the control that the registry holds, so the new instance follows the
// same cells as any earlier one.
template <typename C, typename MakeNew, typename Build>
InstantiatedEffect on_control(std::string_view node_id, EffectRegistry& registry,
                              EffectRegistry::Entry<BypassFlag> bypass, MakeNew&& make_new, Build&& build) {
  if (auto found = registry.find_control<C>(node_id)) {
    // The cells are shared with the instance still playing until the swap: a changed record's
    // values reach both, as an update of them would.
    if (registry.renewed.contains(node_id)) copy_values(*found, make_new());
    // result.control stays empty here, which tells the caller that the cells are not new;
    // renew_live relies on it.
    return make_result(build(*found), std::move(bypass));
  }
  C control = make_new();
  registry.enter_control(node_id, control);
  InstantiatedEffect result = make_result(build(control), std::move(bypass));
  // Moved only now, because build still needed it. Registry, instance and result end up with
  // copies that share one set of cells.
  result.control = EffectControl(std::move(control));
  return result;
}

// Cells of kind C holding the record's values, each converted as an update would convert it.
template <typename C, typename Record>
C control_from(const Record& record, std::initializer_list<std::pair<std::string_view, float Record::*>> fields) {
  C control;
  // store_number applies the conversion and clamping of its key. A cell whose key is missing from
  // the list keeps the default that C gives it, so a setting added to a record must be added to
  // its list as well.
  for (const auto& [key, field] : fields) control.store_number(key, record.*field);
  return control;
}

// The node's gain-reduction cell: the registry's when the instance is built on found cells,
// else `fresh`; entered (again) in the registry and returned with the result.
std::shared_ptr<streams::AtomicF32> gr_cell(EffectRegistry& registry, std::string_view node_id, bool found) {
  // Without found cells the node gets a new reading even if the registry has an entry: that one
  // may belong to an instance of another kind which is still playing and writing to it. Found
  // cells with no entry also get a new one, starting at 1.0.
  if (found) {
    if (const auto it = registry.gr.find(node_id); it != registry.gr.end()) return it->second;
  }
  return new_gr_cell();
}

// Unlike the control, the reading is returned for reused cells too. An existing entry is assigned,
// since emplace would leave the old cell in place and the registry would then disagree with the
// instance just built.
InstantiatedEffect with_gr(InstantiatedEffect result, std::string_view node_id, EffectRegistry& registry,
                           std::shared_ptr<streams::AtomicF32> cell) {
  if (const auto it = registry.gr.find(node_id); it != registry.gr.end()) {
    it->second = cell;
  } else {
    registry.gr.emplace(std::string(node_id), cell);
  }
  result.gr = GrHandle{std::string(node_id), std::move(cell)};
  return result;
}

// A dynamics kind on the node's found control of kind C or on a new one from the record, with
// its gain-reduction cell.
template <typename C, typename MakeNew, typename Build>
InstantiatedEffect on_dynamics_control(std::string_view node_id, EffectRegistry& registry,
                                       EffectRegistry::Entry<BypassFlag> bypass, MakeNew&& make_new, Build&& build) {
  // Must come before on_control, which enters a new control: after that the lookup would succeed
  // in either case, and a node that changed its kind would be given the previous kind's cell.
  std::shared_ptr<streams::AtomicF32> cell = gr_cell(registry, node_id, registry.find_control<C>(node_id).has_value());
  // The lambda holds cell by reference and passes build a copy. on_control calls it before
  // returning, so cell is still intact when it is moved into with_gr below.
  InstantiatedEffect result = on_control<C>(node_id, registry, std::move(bypass), std::forward<MakeNew>(make_new),
                                            [&](const C& control) { return build(control, cell); });
  return with_gr(std::move(result), node_id, registry, std::move(cell));
}

// How many instances of one plugin may hang in their process call before no new one is started.
constexpr std::size_t MAX_STUCK_INSTANCES = 2;

// The stand-in of a plugin node that cannot run: audio passes unchanged, or silence.
RuntimeEffect plugin_stand_in(bool silent) {
  MuteControl flag;
  flag.cells().muted.store(silent, std::memory_order_relaxed);
  return RuntimeEffect(mute::MuteEffect(flag));
}

InstantiatedEffect instantiate_plugin(const Spec::Plugin& data, std::string_view node_id, std::uint32_t sample_rate,
                                      bool offload, bool registering, std::uint32_t width, EffectRegistry& registry,
                                      EffectRegistry::Entry<BypassFlag> bypass) {
  // There is nothing to load, which is not an error: the plugin registry drops what it held for
  // the node, and nothing is logged.
  if (data.path.empty()) {
    plugins::registry::forget(node_id);
    return make_result(plugin_stand_in(false), std::move(bypass));
  }
  if (!data.format) {
    TLOG_ERROR_AT(logs::targets::AUDIO_EFFECTS, "plugin node has no format", logs::field("node_id", std::string(node_id)),
                  logs::field("path", data.path));
    return make_result(plugin_stand_in(true), std::move(bypass));
  }
  // Each instance that hung in its process call keeps its thread and memory for good: past two,
  // no new instance of that plugin is started.
  const std::string instance_name = fmt::format("plugin:{}:{}", data.path, data.plugin_id);
  // Both counts use the same name because a plugin can be hosted either way below. One stuck
  // worker and one abandoned instance make 2 and refuse the start, while one alone still allows
  // it. The name holds path and plugin id, so the limit is shared by the nodes using that plugin,
  // but not by other plugins in the same file.
  if (effects::offload::stuck_workers(instance_name) + plugins::host_api::abandoned_instances(instance_name) >=
      MAX_STUCK_INSTANCES) {
    TLOG_ERROR_AT(
        logs::targets::AUDIO_EFFECTS, "plugin failed to load", logs::field("node_id", std::string(node_id)),
        logs::field("path", data.path), logs::field("plugin_id", data.plugin_id),
        logs::field("error", fmt::format("{} earlier instances of this plugin are stuck in their process call; "
                                         "no new one is started",
                                         MAX_STUCK_INSTANCES)));
    registry.failed_plugins.emplace(node_id);
    return make_result(plugin_stand_in(true), std::move(bypass));
  }
  // True only until one instance of the node has loaded with registering set; later instances of
  // it neither register nor return a control.
  const bool first = registering && !registry.registered_plugins.contains(node_id);
  auto& rings = registry.param_rings.map;
  // One ring per node, made on first use and kept in the registry. A PluginControl handed out for
  // an earlier instance holds this same ring, so it still reaches the instance being made now. The
  // ring also survives a failed activation and serves the next attempt.
  auto ring_at = rings.find(node_id);
  if (ring_at == rings.end()) ring_at = rings.emplace(std::string(node_id), plugins::param_ring::ParamRing::create()).first;
  const std::shared_ptr<plugins::param_ring::ParamRing> ring = ring_at->second;

  plugins::host_api::PluginActivation request{.node_id = std::string(node_id),
                                              .path = data.path,
                                              .load_path = {},
                                              .plugin_id = data.plugin_id,
                                              .ring = ring,
                                              .max_frames = plugins::host_api::HOSTED_BLOCK_FRAMES,
                                              .width = width,
                                              .state = data.state,
                                              .sample_rate = sample_rate,
                                              .register_instance = first};
  auto node = plugins::registry::activate(*data.format, std::move(request));
  if (!node) {
    TLOG_ERROR_AT(logs::targets::AUDIO_EFFECTS, "plugin failed to load", logs::field("node_id", std::string(node_id)),
                  logs::field("path", data.path), logs::field("plugin_id", data.plugin_id),
                  logs::field("error", node.error()));
    plugins::registry::forget(node_id);
    registry.failed_plugins.emplace(node_id);
    return make_result(plugin_stand_in(true), std::move(bypass));
  }
  // Read before the node is moved into its host. A plugin that came up with fewer channels than
  // the requested width, say 2 of 8, gives false.
  const bool full_width = node->channels() == width;
  // A worker that runs its plugins in step (a file recording's) waits for each call within a
  // bound, so that a plugin that hangs silences its node instead of stopping the recording.
  auto hosted = offload ? plugins::host_api::HostedEffect::create(std::move(*node), true, instance_name)
                        : plugins::host_api::HostedEffect::create_bounded(
                              std::move(*node), plugins::host_api::HostedLabel{.node_id = std::string(node_id),
                                                                               .plugin_id = data.plugin_id,
                                                                               .path = data.path,
                                                                               .name = instance_name});
  // Taken now because hosted is moved into the result on the next line.
  const std::uint32_t latency = hosted.latency();
  InstantiatedEffect result = make_result(RuntimeEffect(std::move(hosted)), std::move(bypass));
  // Marked only after a successful load: if the first attempt fails, the next one with registering
  // set still counts as first and returns the control.
  if (first) {
    registry.registered_plugins.emplace(node_id);
    result.control = EffectControl(PluginControl(ring));
  }
  result.full_width = full_width;
  result.latency_frames = latency;
  return result;
}

}  // namespace

// Looks at the kind alone, never at the record's values: a plugin record with an empty path is
// supported as well.
bool runtime_supports(const graph::EffectSpec& spec) noexcept {
  return std::visit([](const auto& data) { return is_supported_kind<std::remove_cvref_t<decltype(data)>>; },
                    spec.variant);
}

// Call only for specs that runtime_supports accepts; another kind ends in abort. offload matters
// to the noise suppressor and to plugins, registering and width to plugins alone.
InstantiatedEffect instantiate_effect(const graph::EffectSpec& spec, std::string_view node_id,
                                      std::uint32_t sample_rate, bool offload, bool registering,
                                      std::uint32_t width, EffectRegistry& registry) {
  return std::visit(
      [&](const auto& data) -> InstantiatedEffect {
        using T = std::remove_cvref_t<decltype(data)>;
        // The record's value is only the starting value of a flag made here; a flag found in the
        // registry keeps its state.
        auto bypass = registry.bypass_flag(node_id, initially_bypassed(data));
        if constexpr (requires { data.bypassed; }) {
          // Under renewal the record wins over the found flag. Suppose the flag is on and the
          // record says off: a plain new instance stays bypassed, a renewed one becomes active.
          // The flag is shared, so this also reaches the instance that is playing.
          if (!bypass.created && registry.renewed.contains(node_id))
            bypass.value->store(data.bypassed, std::memory_order_release);
        }
        if constexpr (std::is_same_v<T, Spec::Gain>) {
          return on_control<GainControl>(
              node_id, registry, std::move(bypass),
              [&] {
                GainControl control;
                control.store_number("gainDb", data.gain_db);
                return control;
              },
              [](const GainControl& control) { return RuntimeEffect(gain::GainEffect(control)); });
        } else if constexpr (std::is_same_v<T, Spec::Mute>) {
          return on_control<MuteControl>(
              node_id, registry, std::move(bypass),
              [&] {
                MuteControl control;
                control.cells().muted.store(data.muted, std::memory_order_relaxed);
                return control;
              },
              [](const MuteControl& control) { return RuntimeEffect(mute::MuteEffect(control)); });
        } else if constexpr (std::is_same_v<T, Spec::ChannelBalance>) {
          // create returns an effect together with its control. Only the control is used, since
          // on_control builds the instance itself, in the same way for found and for new cells.
          return on_control<ChannelBalanceControl>(
              node_id, registry, std::move(bypass),
              [&] { return channel_balance::ChannelBalanceEffect::create(data.left_gain_db, data.right_gain_db).second; },
              [](const ChannelBalanceControl& control) {
                return RuntimeEffect(channel_balance::ChannelBalanceEffect(control));
              });
        } else if constexpr (std::is_same_v<T, Spec::Saturator>) {
          return on_control<SaturatorControl>(
              node_id, registry, std::move(bypass),
              [&] { return saturator::SaturatorEffect::create(data.threshold_db, data.drive_db).second; },
              [](const SaturatorControl& control) { return RuntimeEffect(saturator::SaturatorEffect(control)); });
        } else if constexpr (std::is_same_v<T, Spec::Eq>) {
          // The loop below, like copy_values, runs over EQ_BANDS, so a record with another number
          // of bands must not compile.
          static_assert(std::tuple_size_v<decltype(data.gains_db)> == EQ_BANDS);
          return on_control<EqControl>(
              node_id, registry, std::move(bypass),
              [&] {
                EqControl control;
                for (std::size_t band = 0; band < EQ_BANDS; ++band) control.cells().gains_db[band].store(data.gains_db[band]);
                return control;
              },
              [&](const EqControl& control) { return RuntimeEffect(eq::EqEffect::from_state(control, sample_rate)); });
        } else if constexpr (std::is_same_v<T, Spec::Limiter>) {
          // Does not use on_dynamics_control: create makes the effect, its cells and its reading
          // together, and the lookahead has to be known outside the branch. Both paths of the
          // lambda must therefore set cell and lookahead before they return.
          std::shared_ptr<streams::AtomicF32> cell;
          std::uint32_t lookahead = 0;
          InstantiatedEffect result = [&] {
            if (auto found = registry.find_control<LimiterControl>(node_id)) {
              // The limiter made here serves only to convert the record; its effect and its
              // reading are dropped.
              if (registry.renewed.contains(node_id))
                copy_values(*found, limiter::LimiterEffect::create(data, sample_rate).control);
              // The lookahead is no cell: it is fixed when the instance is built and comes from
              // the record each time. That is why adjustable_live refuses a changed one.
              lookahead = limiter::lookahead_frames(data.lookahead_ms, sample_rate);
              cell = gr_cell(registry, node_id, true);
              return make_result(
                  RuntimeEffect(limiter::LimiterEffect::from_state(*found, lookahead, sample_rate, cell)),
                  std::move(bypass));
            }
            auto made = limiter::LimiterEffect::create(data, sample_rate);
            // Lookahead and reading are taken out before the effect is moved away.
            lookahead = made.effect.lookahead();
            cell = made.gr;
            registry.enter_control(node_id, made.control);
            InstantiatedEffect fresh = make_result(RuntimeEffect(std::move(made.effect)), std::move(bypass));
            fresh.control = EffectControl(std::move(made.control));
            return fresh;
          }();
          result.latency_frames = lookahead;
          return with_gr(std::move(result), node_id, registry, std::move(cell));
        } else if constexpr (std::is_same_v<T, Spec::Compressor>) {
          using R = graph::CompressorData;
          return on_dynamics_control<CompressorControl>(
              node_id, registry, std::move(bypass),
              [&] {
                return control_from<CompressorControl, R>(data, {{"thresholdDb", &R::threshold_db},
                                                                 {"ratio", &R::ratio},
                                                                 {"attackMs", &R::attack_ms},
                                                                 {"releaseMs", &R::release_ms},
                                                                 {"kneeDb", &R::knee_db},
                                                                 {"makeupDb", &R::makeup_db}});
              },
              [&](const CompressorControl& control, std::shared_ptr<streams::AtomicF32> cell) {
                return RuntimeEffect(compressor::CompressorEffect(control, sample_rate, std::move(cell)));
              });
        } else if constexpr (std::is_same_v<T, Spec::NoiseGate>) {
          using R = graph::NoiseGateData;
          return on_dynamics_control<NoiseGateControl>(
              node_id, registry, std::move(bypass),
              [&] {
                return control_from<NoiseGateControl, R>(data, {{"thresholdDb", &R::threshold_db},
                                                                {"rangeDb", &R::range_db},
                                                                {"attackMs", &R::attack_ms},
                                                                {"holdMs", &R::hold_ms},
                                                                {"releaseMs", &R::release_ms}});
              },
              [&](const NoiseGateControl& control, std::shared_ptr<streams::AtomicF32> cell) {
                return RuntimeEffect(noise_gate::NoiseGateEffect(control, sample_rate, std::move(cell)));
              });
        } else if constexpr (std::is_same_v<T, Spec::Delay>) {
          using R = graph::DelayData;
          return on_control<DelayControl>(
              node_id, registry, std::move(bypass),
              [&] {
                return control_from<DelayControl, R>(
                    data, {{"timeMs", &R::time_ms}, {"feedback", &R::feedback}, {"mix", &R::mix}});
              },
              [&](const DelayControl& control) {
                // latency_frames stays 0 for this kind, so the delay time is not reported as
                // latency.
                return RuntimeEffect(delay::DelayEffect::from_state(control, sample_rate));
              });
        } else if constexpr (std::is_same_v<T, Spec::Reverb>) {
          using R = graph::ReverbData;
          return on_control<ReverbControl>(
              node_id, registry, std::move(bypass),
              [&] {
                return control_from<ReverbControl, R>(data, {{"roomSize", &R::room_size},
                                                             {"damping", &R::damping},
                                                             {"width", &R::width},
                                                             {"mix", &R::mix}});
              },
              [&](const ReverbControl& control) {
                return RuntimeEffect(reverb::ReverbEffect::from_state(control, sample_rate));
              });
        } else if constexpr (std::is_same_v<T, Spec::Declick>) {
          InstantiatedEffect result = on_control<DeclickControl>(
              node_id, registry, std::move(bypass),
              [&] { return declick::DeclickEffect::create(data, sample_rate).second; },
              [&](const DeclickControl& control) {
                return RuntimeEffect(declick::DeclickEffect::build(control, sample_rate));
              });
          // Depends on the sample rate alone, so no live change of the settings can make the
          // reported latency wrong.
          result.latency_frames = declick::output_delay_frames(sample_rate);
          return result;
        } else if constexpr (std::is_same_v<T, Spec::DeEsser>) {
          using R = graph::DeEsserData;
          // Uses on_control and not the dynamics variant, so this kind has no gain-reduction
          // reading and result.gr stays empty.
          return on_control<DeEsserControl>(
              node_id, registry, std::move(bypass),
              [&] {
                return control_from<DeEsserControl, R>(
                    data, {{"frequency", &R::frequency}, {"thresholdDb", &R::threshold_db}, {"ratio", &R::ratio}});
              },
              [&](const DeEsserControl& control) {
                return RuntimeEffect(de_esser::DeEsserEffect::from_state(control, sample_rate));
              });
        } else if constexpr (std::is_same_v<T, Spec::LevelMeter>) {
          auto handle = registry.meter_handle(node_id);
          InstantiatedEffect result = make_result(RuntimeEffect(handle.value), std::move(bypass));
          // The effect above took a copy, so the handle can be moved here. It is returned only
          // when this call created it; a later instance works on the handle found in the registry
          // and leaves the field empty. The loudness and waveform branches follow the same rule.
          if (handle.created) result.meter = std::move(handle.value);
          return result;
        } else if constexpr (std::is_same_v<T, Spec::LufsMeter>) {
          auto handle = registry.lufs_handle(node_id);
          InstantiatedEffect result =
              make_result(RuntimeEffect(lufs_meter::LufsMeterEffect(handle.value, sample_rate)), std::move(bypass));
          if (handle.created) result.lufs = std::move(handle.value);
          return result;
        } else if constexpr (std::is_same_v<T, Spec::Waveform> || std::is_same_v<T, Spec::Spectrum>) {
          // Both kinds run the same processor and fill the same result field; only the number of
          // frames asked for differs.
          const std::size_t capacity =
              std::is_same_v<T, Spec::Waveform> ? waveform::WAVEFORM_FRAMES : waveform::SPECTRUM_FRAMES;
          auto handle = registry.waveform_handle(node_id, sample_rate, capacity);
          InstantiatedEffect result = make_result(RuntimeEffect(handle.value), std::move(bypass));
          if (handle.created) result.waveform = std::move(handle.value);
          return result;
        } else if constexpr (std::is_same_v<T, Spec::NoiseSuppressor>) {
          using noise_suppressor::NoiseSuppressorEffect;
          InstantiatedEffect result = on_control<NoiseSuppressorControl>(
              node_id, registry, std::move(bypass), [&] { return NoiseSuppressorEffect::controls_from(data); },
              [&](const NoiseSuppressorControl& control) {
                return RuntimeEffect(NoiseSuppressorEffect::from_state(control, sample_rate, offload));
              });
          // Asked of the finished instance. std::get cannot miss, because the build step above
          // puts exactly this type into the variant.
          result.latency_frames =
              static_cast<std::uint32_t>(std::get<NoiseSuppressorEffect>(result.effect.variant()).latency_frames());
          return result;
        } else if constexpr (std::is_same_v<T, Spec::Plugin>) {
          return instantiate_plugin(data, node_id, sample_rate, offload, registering, width, registry,
                                    std::move(bypass));
        } else {
          // Kinds whose processors this build lacks; runtime_supports keeps them away.
          static_assert(!is_supported_kind<T>);
          std::abort();
        }
      },
      spec.variant);
}

// Tells whether the step from one record to the other can be made by storing into cells, without a
// new instance. Meters, the noise suppressor and plugins give false even for two equal records.
bool adjustable_live(const graph::EffectSpec& before, const graph::EffectSpec& after) noexcept {
  // Must come first: std::get below throws on a different kind, and inside a noexcept function
  // that would end the program.
  if (before.variant.index() != after.variant.index()) return false;
  return std::visit(
      [&](const auto& old) {
        using T = std::remove_cvref_t<decltype(old)>;
        if constexpr (std::is_same_v<T, Spec::Limiter>) {
          // A changed threshold passes, a lookahead going from 5 to 10 ms does not. A NaN
          // lookahead differs even from itself, so such a record is never adjustable.
          return old.lookahead_ms == std::get<T>(after.variant).lookahead_ms;
        } else {
          return std::is_same_v<T, Spec::Gain> || std::is_same_v<T, Spec::Mute> ||
                 std::is_same_v<T, Spec::ChannelBalance> || std::is_same_v<T, Spec::Saturator> ||
                 std::is_same_v<T, Spec::Eq> || std::is_same_v<T, Spec::Compressor> ||
                 std::is_same_v<T, Spec::NoiseGate> || std::is_same_v<T, Spec::Delay> ||
                 std::is_same_v<T, Spec::Reverb> || std::is_same_v<T, Spec::Declick> ||
                 std::is_same_v<T, Spec::DeEsser>;
        }
      },
      before.variant);
}

// Applies a record to the cells and the bypass flag of a node that exists already, and returns
// whether that worked. An early false leaves the registry untouched; a false at the end means that
// new cells have been entered for the node.
bool renew_live(const graph::EffectSpec& spec, std::string_view node_id, EffectRegistry& registry) {
  const auto found = registry.controls.find(node_id);
  // Comparing the record with itself asks only whether its kind can be adjusted. The bypass flag
  // must exist too, or instantiate_effect would create one.
  if (found == registry.controls.end() || !registry.bypass.contains(node_id) || !adjustable_live(spec, spec))
    return false;
  // An instance made on the found cells stores the record's values into them; it never runs.
  const bool renewing = registry.renewed.insert(std::string(node_id)).second;
  // The kinds that get this far ignore offload, registering and width, so the values passed for
  // them have no effect.
  InstantiatedEffect made = instantiate_effect(spec, node_id, 48000, false, false, 2, registry);
  // Removes only a mark set by this call; one that the caller had set before stays.
  if (renewing) registry.renewed.erase(std::string(node_id));
  // A control of another kind would have been replaced: the node had no cells for this record.
  return !made.control.has_value();
}

}  // namespace tavrin::audio::effects
