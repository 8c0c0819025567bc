#pragma once

// The audio-thread half of an activated CLAP plugin: queued parameter changes become CLAP
// events, the interleaved block is split into the plugin's port buffers and joined back. Every
// buffer is made at creation; process allocates nothing and takes no lock.

#include "audio/plugins/clap_abi.h"
#include "audio/plugins/host_api.h"
#include "audio/plugins/param_ring.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tavrin::audio::plugins::clap_host {
class PluginHandle;
}

namespace tavrin::audio::plugins::node {

class PluginNode final : public host_api::HostedAudio {
 public:
  static constexpr std::size_t MAX_EVENTS = 64;

  PluginNode(std::shared_ptr<clap_host::PluginHandle> processor, std::vector<std::uint32_t> input_channels,
             std::vector<std::uint32_t> output_channels, std::size_t max_frames,
             std::shared_ptr<param_ring::ParamRing> ring, host_api::AliveFlag alive, std::size_t width,
             std::uint32_t latency);
  PluginNode(const PluginNode&) = delete;
  PluginNode& operator=(const PluginNode&) = delete;
  // Releases the plugin, then clears the alive flag.
  ~PluginNode() override;

  void process(std::span<float> samples, std::uint32_t frames) noexcept override;
  std::size_t channels() const noexcept override { return width_; }
  std::uint32_t latency() const noexcept override { return latency_; }
  std::uint64_t ring_position() const noexcept override { return cursor_.position(); }
  const host_api::AliveFlag& alive() const noexcept override { return alive_; }
  std::uint64_t steady_time() const noexcept { return steady_; }

 private:
  struct Port {
    std::vector<std::vector<float>> channels;
    std::vector<float*> pointers;
  };
  static std::vector<Port> make_ports(const std::vector<std::uint32_t>& counts, std::size_t max_frames);

  std::shared_ptr<clap_host::PluginHandle> processor_;
  std::vector<Port> inputs_;
  std::vector<Port> outputs_;
  std::vector<clap_audio_buffer> input_buffers_;
  std::vector<clap_audio_buffer> output_buffers_;
  std::vector<clap_event_param_value> events_;
  clap_input_events in_events_{};
  clap_output_events out_events_{};
  std::shared_ptr<param_ring::ParamRing> ring_;
  param_ring::ParamCursor cursor_;
  host_api::AliveFlag alive_;
  std::uint64_t steady_ = 0;
  std::size_t max_frames_;
  std::size_t width_;
  std::uint32_t latency_;
  bool any_channel_;
};

}  // namespace tavrin::audio::plugins::node
