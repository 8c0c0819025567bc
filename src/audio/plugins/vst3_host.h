#pragma once

// One created VST3 plugin: its component, its edit controller (the component itself when it is
// both), the module that keeps its library loaded and the component handler given to the
// controller. Made, used and destroyed on the main thread only; destroying it tears the plugin
// down (processing off, inactive, halves disconnected, terminated, released, module last).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/plugins/host_api.h"
#include "audio/plugins/param_ring.h"
#include "audio/plugins/vst3_abi.h"
#include "audio/plugins/vst3_com.h"
#include "audio/plugins/vst3_module.h"
#include "audio/plugins/vst3_node.h"
#include "audio/plugins/vst3_ref.h"

namespace tavrin::audio::plugins::vst3_host {

// The speaker arrangement offered for a node of `width` channels, none outside 1 to 8.
std::optional<vst3::SpeakerArrangement> arrangement_for(std::size_t width) noexcept;

class Vst3Instance {
 public:
  // Opens the module, creates and initialises both halves, connects separate halves and hands
  // the component's state to the controller. The error is the cause alone: the module's text,
  // or "{plugin id}: {reason}".
  static std::expected<Vst3Instance, std::string> create(const std::filesystem::path& bundle,
                                                         std::string_view plugin_id);

  Vst3Instance(Vst3Instance&& other) noexcept = default;
  // Tears this plugin down, then takes the other's.
  Vst3Instance& operator=(Vst3Instance&& other) noexcept;
  Vst3Instance(const Vst3Instance&) = delete;
  ~Vst3Instance() { tear_down(); }

  // Gives the controller a handler that reports edits to `listener`; the instance keeps it.
  void set_handler(std::unique_ptr<vst3_com::EditListener> listener);

  // Negotiates the buses for `width` channels (stereo when the plugin will not take the width),
  // sets the plugin up for real-time 32-bit processing and activates it. The node gets the
  // processor, `ring` and `alive`. On an error the caller drops the instance, which tears it down.
  std::expected<vst3_node::Vst3Node, std::string> activate(std::uint32_t sample_rate, std::size_t max_frames,
                                                           std::size_t width,
                                                           std::shared_ptr<param_ring::ParamRing> ring,
                                                           host_api::AliveFlag alive);

  // The component's and the controller's saved bytes; none when the component gives no state.
  // A controller that fails gives empty bytes.
  struct State {
    std::vector<std::uint8_t> component;
    std::vector<std::uint8_t> controller;
  };
  std::optional<State> save_state() const;
  // Hands saved bytes back: the component's, then (sought back to the start) the same stream to
  // the controller, then the controller's own when there are any. False when the component
  // refused its state; the controller's answers are not looked at.
  bool restore_state(const State& state) const;

  // The controller's parameters in normalized terms (0 to 1), hidden and program-change ones left
  // out, in the plugin's order.
  std::vector<host_api::PluginParamInfo> params() const;
  // Whether the controller makes an editor view (released at once).
  bool has_editor() const;

  vst3::IEditController* controller() const noexcept { return controller_.get(); }
  vst3::IComponent* component() const noexcept { return component_.get(); }
  bool connected() const noexcept { return connected_; }

 private:
  Vst3Instance(vst3_com::Ref<vst3::IComponent> component, vst3_com::Ref<vst3::IEditController> controller,
               vst3_backend::Vst3Module module, bool connected)
      : component_(std::move(component)),
        controller_(std::move(controller)),
        module_(std::move(module)),
        connected_(connected) {}

  void tear_down() noexcept;
  std::vector<std::int32_t> all_bus_indices(std::int32_t direction) const;
  std::vector<std::uint32_t> channel_counts(const std::vector<std::int32_t>& indices, std::int32_t direction) const;

  vst3_com::Ref<vst3::IComponent> component_;
  vst3_com::Ref<vst3::IEditController> controller_;
  std::optional<vst3_backend::Vst3Module> module_;
  vst3_com::Ref<vst3_com::ComponentHandler> handler_;
  bool connected_ = false;
};

}  // namespace tavrin::audio::plugins::vst3_host
