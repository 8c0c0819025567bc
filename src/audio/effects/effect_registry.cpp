/*
 * Keeps one shared object per node id: the first request builds and enters it, and later requests
 * hand back the same one. Controls differ, as entering one overwrites what the node had. The
 * plugin rings also own a duty: whichever map holds a node id when it is destroyed or assigned
 * over retires that plugin instance.
 */
#include "audio/effects/effect_registry.h"

#include "audio/plugins/registry.h"

namespace tavrin::audio::effects {

namespace {

template <typename V, typename Make>
EffectRegistry::Entry<V> find_or_enter(NodeMap<V>& map, std::string_view node_id, Make&& make) {
  // A hit never calls make, so a later call's arguments (initial, sample_rate, capacity) leave the
  // entered value as it is.
  if (const auto it = map.find(node_id); it != map.end()) return {it->second, false};
  V value = make();
  map.emplace(std::string(node_id), value);
  return {std::move(value), true};
}

}  // namespace

EffectRegistry::Entry<BypassFlag> EffectRegistry::bypass_flag(std::string_view node_id, bool initial) {
  return find_or_enter(bypass, node_id, [&] { return std::make_shared<std::atomic<bool>>(initial); });
}

void EffectRegistry::enter_control(std::string_view node_id, EffectControl control) {
  if (const auto it = controls.find(node_id); it != controls.end()) {
    it->second = std::move(control);
  } else {
    controls.emplace(std::string(node_id), std::move(control));
  }
}

EffectRegistry::Entry<level_meter::MeterHandle> EffectRegistry::meter_handle(std::string_view node_id) {
  return find_or_enter(meters, node_id, [&] { return level_meter::MeterHandle(std::string(node_id)); });
}

EffectRegistry::Entry<lufs_meter::LufsHandle> EffectRegistry::lufs_handle(std::string_view node_id) {
  return find_or_enter(lufs, node_id, [&] { return lufs_meter::LufsHandle(std::string(node_id)); });
}

EffectRegistry::Entry<waveform::WaveformHandle> EffectRegistry::waveform_handle(std::string_view node_id,
                                                                                std::uint32_t sample_rate,
                                                                                std::size_t capacity) {
  return find_or_enter(waveforms, node_id,
                       [&] { return waveform::WaveformHandle(std::string(node_id), sample_rate, capacity); });
}

EffectRegistry::PluginRings& EffectRegistry::PluginRings::operator=(PluginRings&& other) noexcept {
  if (this != &other) {
    // Retire this side's nodes first; the move below would drop their ids without forgetting them.
    forget_all();
    map = std::move(other.map);
    // A moved-from map may still hold entries, and other's destructor would then retire nodes that
    // now belong here.
    other.map.clear();
  }
  return *this;
}

EffectRegistry::PluginRings::~PluginRings() { forget_all(); }

void EffectRegistry::PluginRings::forget_all() noexcept {
  for (const auto& [node_id, ring] : map) {
    // Caught per node, so one failure neither skips the remaining nodes nor leaves this noexcept
    // function, which would terminate.
    try {
      plugins::registry::forget(node_id);
    } catch (...) {
      // Retiring is best effort: an instance left registered is still reclaimed once its node
      // is gone.
    }
  }
  map.clear();
}

}  // namespace tavrin::audio::effects
