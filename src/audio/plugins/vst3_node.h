#pragma once

// The real-time side of one hosted VST3 effect. Made on the main thread once the plugin is set up
// and active, then driven block by block on one audio thread: each block is split into the
// plugin's first input bus, the parameter changes that arrived since the last block are handed
// over, the processor runs, and its first output bus is woven back into the block.
//
// The node holds the processor reference and nothing else of the plugin. Dropping it releases
// that reference first and only then clears the alive flag, so that the main thread, seeing the
// flag false, holds the last references and the plugin's teardown happens there.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/plugins/host_api.h"
#include "audio/plugins/param_ring.h"
#include "audio/plugins/vst3_abi.h"
#include "audio/plugins/vst3_com.h"
#include "audio/plugins/vst3_ref.h"

namespace tavrin::audio::plugins::vst3_node {

// One parameter change: a single point at sample offset 0.
class ParamQueue final : public vst3::IParamValueQueue, vst3_com::Counted<ParamQueue> {
 public:
  static ParamQueue* create() { return new ParamQueue(); }

  vst3::tresult queryInterface(const vst3::TUID query, void** obj) override;
  std::uint32_t addRef() override { return add(); }
  std::uint32_t release() override { return drop(); }
  vst3::ParamID getParameterId() override { return id_; }
  std::int32_t getPointCount() override { return has_point_ ? 1 : 0; }
  vst3::tresult getPoint(std::int32_t index, std::int32_t& sampleOffset, vst3::ParamValue& value) override;
  // Only the queue of the output changes takes points (the plugin's meters), and drops them.
  vst3::tresult addPoint(std::int32_t, vst3::ParamValue, std::int32_t& index) override {
    if (!drops_points_) return vst3::kNotImplemented;
    index = 0;
    return vst3::kResultOk;
  }
  void drop_points() noexcept { drops_points_ = true; }

  void set(std::uint32_t id, double value) noexcept {
    id_ = id;
    value_ = value;
    has_point_ = true;
  }
  void clear() noexcept { has_point_ = false; }

 private:
  friend class vst3_com::Counted<ParamQueue>;
  ParamQueue() = default;
  ~ParamQueue() = default;
  double value_ = 0.0;
  std::uint32_t id_ = 0;
  bool has_point_ = false;
  bool drops_points_ = false;
};

// The input parameter changes of every process call: a fixed pool of queues, `count` of them in
// use for the current block. Written only by the node's process, read only by the plugin inside it.
class ParamChanges final : public vst3::IParameterChanges, vst3_com::Counted<ParamChanges> {
 public:
  static constexpr int POOL = param_ring::ParamCursor::PER_BLOCK;

  static ParamChanges* create() { return new ParamChanges(); }
  // The output changes of every process call: nothing is read from them, but some plugins
  // refuse to process without a place to write their meters to.
  static ParamChanges* create_output() {
    auto* changes = new ParamChanges();
    changes->output_ = true;
    changes->pool_[0]->drop_points();
    return changes;
  }

  vst3::tresult queryInterface(const vst3::TUID query, void** obj) override;
  std::uint32_t addRef() override { return add(); }
  std::uint32_t release() override { return drop(); }
  std::int32_t getParameterCount() override { return count_; }
  vst3::IParamValueQueue* getParameterData(std::int32_t index) override;
  // The input changes take none; the output changes put every one into one dropping queue.
  vst3::IParamValueQueue* addParameterData(const vst3::ParamID&, std::int32_t& index) override {
    if (!output_) return nullptr;
    index = 0;
    return pool_[0];
  }

  // RT: empties every queue.
  void clear() noexcept;
  // RT: fills the next queue; false when all are in use.
  bool add_change(std::uint32_t id, double value) noexcept;

 private:
  friend class vst3_com::Counted<ParamChanges>;
  ParamChanges();
  ~ParamChanges();
  std::array<ParamQueue*, POOL> pool_{};
  std::int32_t count_ = 0;
  bool output_ = false;
};

// The channel buffers of one bus: at least one channel, even when the plugin reports none.
struct Bus {
  std::vector<std::vector<float>> buffers;
  std::vector<float*> pointers;
};

class Vst3Node final : public host_api::HostedAudio {
 public:
  // Takes over the processor reference; `ring` and `alive` are shared with the instance's owner.
  Vst3Node(vst3_com::Ref<vst3::IAudioProcessor> processor, std::span<const std::uint32_t> input_channels,
           std::span<const std::uint32_t> output_channels, std::uint32_t max_frames, std::uint32_t channels,
           std::shared_ptr<param_ring::ParamRing> ring, host_api::AliveFlag alive);
  Vst3Node(Vst3Node&&) noexcept = default;
  Vst3Node& operator=(Vst3Node&&) = delete;
  Vst3Node(const Vst3Node&) = delete;
  ~Vst3Node() override;

  // RT (output or offload worker): no allocation, locks, logging or blocking calls. Processes
  // `frames` frames of the interleaved `block` in place; a block that does not fit (0 frames,
  // more than max_frames, fewer than frames × channels samples) is left as it is, and so is one
  // the plugin fails to process.
  void process(std::span<float> block, std::uint32_t frames) noexcept override;

  std::size_t channels() const noexcept override { return channels_; }
  // The processor's latency, read once when the node was made.
  std::uint32_t latency() const noexcept override { return latency_; }
  std::uint64_t ring_position() const noexcept override { return cursor_.position(); }
  const host_api::AliveFlag& alive() const noexcept override { return alive_; }

 private:
  std::vector<Bus> inputs_;
  std::vector<Bus> outputs_;
  std::vector<vst3::AudioBusBuffers> input_buffers_;
  std::vector<vst3::AudioBusBuffers> output_buffers_;
  vst3_com::Ref<vst3::IAudioProcessor> processor_;
  vst3_com::Ref<ParamChanges> changes_;
  vst3_com::Ref<ParamChanges> output_changes_;
  std::shared_ptr<param_ring::ParamRing> ring_;
  host_api::AliveFlag alive_;
  param_ring::ParamCursor cursor_;
  std::uint32_t max_frames_;
  std::uint32_t channels_;
  std::uint32_t latency_ = 0;
};

}  // namespace tavrin::audio::plugins::vst3_node
