#include <cstddef>
#include <variant>

#include "audio/pipeline/active_pipeline.h"
#include "audio/plugins/param_ring.h"
#include "audio/plugins/registry.h"
#include "json/read.h"

namespace tavrin::audio::pipeline {

namespace {

// Any JSON number, narrowed to a float as the record reader does (beyond its range: +-inf);
// every other kind is not a number here.
std::optional<float> as_number(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  const auto narrowed = json::read_f32(value);
  if (!narrowed) return std::nullopt;
  return *narrowed;
}

std::optional<float> number_at(const json::Value& data, std::string_view key) {
  const auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  return as_number(*it);
}

std::optional<bool> flag_at(const json::Value& data, std::string_view key) {
  const auto it = data.find(key);
  if (it == data.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

void store_control(const effects::EffectControl& control, const json::Value& data) {
  // Only the keys of the control's own kind are read, so data of another kind changes nothing.
  std::visit(
      [&](const auto& typed) {
        if constexpr (requires { typed.cells(); }) {
          using Cells = std::remove_cvref_t<decltype(typed.cells())>;
          for (const auto& param : Cells::params()) {
            if (auto value = number_at(data, param.key)) typed.store_number(param.key, *value);
          }
        }
      },
      control.variant());
  if (control.holds<effects::MuteControl>()) {
    if (auto muted = flag_at(data, "muted")) control.store_flag("muted", *muted);
  }
  if (const auto* plugin = control.get_if<effects::PluginControl>()) {
    if (const auto params = data.find("pluginParams"); params != data.end())
      plugins::param_ring::push_params(*plugin->ring(), *params);
  }
  if (control.holds<effects::EqControl>()) {
    const auto gains = data.find("gainsDb");
    if (gains == data.end()) return;
    const auto* bands = gains->get_ptr<const json::Value::array_t*>();
    if (bands == nullptr) return;
    for (std::size_t band = 0; band < bands->size() && band < effects::EQ_BANDS; ++band) {
      if (const auto gain_db = as_number((*bands)[band])) control.store_band(band, *gain_db);
    }
  }
}

}  // namespace

void ActivePipeline::update_effect(std::string_view node_id, const json::Value& data) {
  if (!data.is_object()) return;
  if (const auto it = effect_controls_.find(node_id); it != effect_controls_.end()) store_control(it->second, data);
  // The plugin's own editing side learns of the changes too (a VST3 edit controller).
  if (const auto params = data.find("pluginParams"); params != data.end() && params->is_object()) {
    if (plugins::host_api::PluginHost* host = plugins::registry::for_node(node_id)) {
      plugins::param_ring::each_param(*params, [&](std::uint32_t id, double value) {
        (void)host->notify_param_changed(node_id, id, value);
      });
    }
  }
  if (const auto it = bypass_flags_.find(node_id); it != bypass_flags_.end() && it->second) {
    if (auto bypassed = flag_at(data, "bypassed")) it->second->store(*bypassed, std::memory_order_release);
  }
}

}  // namespace tavrin::audio::pipeline
