/*
 * Runs a VST3 processor over interleaved blocks. The constructor allocates the bus buffers and the
 * pools of parameter queues, so that process only fills and reads them. Each block drains the ring
 * into the input changes, is split into the first input bus, goes through the processor and is
 * written back from the first output bus. The bus descriptions handed to the plugin point into
 * storage owned by the node, which therefore must not be resized after construction.
 */
#include "audio/plugins/vst3_node.h"

#include "audio/plugins/port_channels.h"

#include <algorithm>

namespace tavrin::audio::plugins::vst3_node {

using namespace vst3;

vst3::tresult ParamQueue::queryInterface(const TUID query, void** obj) {
  if (!obj) return kInvalidArgument;
  if (iid_equal(query, FUnknown::iid) || iid_equal(query, IParamValueQueue::iid))
    return give(static_cast<IParamValueQueue*>(this), obj);
  *obj = nullptr;
  return kNoInterface;
}

vst3::tresult ParamQueue::getPoint(std::int32_t index, std::int32_t& sampleOffset, ParamValue& value) {
  // A cleared queue still has its old value, so has_point_ decides whether there is anything to
  // read.
  if (index != 0 || !has_point_) return kInvalidArgument;
  sampleOffset = 0;
  value = value_;
  return kResultOk;
}

ParamChanges::ParamChanges() {
  // Creates every queue up front, so that add_change need not allocate on the audio thread.
  for (auto& q : pool_) q = ParamQueue::create();
}

ParamChanges::~ParamChanges() {
  for (auto* q : pool_) q->release();
}

vst3::tresult ParamChanges::queryInterface(const TUID query, void** obj) {
  if (!obj) return kInvalidArgument;
  if (iid_equal(query, FUnknown::iid) || iid_equal(query, IParameterChanges::iid))
    return give(static_cast<IParameterChanges*>(this), obj);
  *obj = nullptr;
  return kNoInterface;
}

// The plugin gets the queue without a reference of its own; it lives as long as the pool.
IParamValueQueue* ParamChanges::getParameterData(std::int32_t index) {
  // Checked against the count in use, not the pool size, so queues left over from a fuller block
  // stay out of reach.
  if (index < 0 || index >= count_) return nullptr;
  return pool_[static_cast<std::size_t>(index)];
}

void ParamChanges::clear() noexcept {
  // Clears the queues as well as the count, so a queue pointer kept from an earlier block reports
  // no points.
  for (auto* q : pool_) q->clear();
  count_ = 0;
}

bool ParamChanges::add_change(std::uint32_t id, double value) noexcept {
  if (count_ >= POOL) return false;
  pool_[static_cast<std::size_t>(count_++)]->set(id, value);
  return true;
}

namespace {

Bus make_bus(std::uint32_t channels, std::uint32_t max_frames) {
  Bus bus;
  bus.buffers.assign(std::max<std::uint32_t>(channels, 1), std::vector<float>(max_frames, 0.0f));
  // Pointers are taken once the buffers have their final size. They survive a move of the Bus,
  // since moving a vector keeps its heap storage.
  for (auto& b : bus.buffers) bus.pointers.push_back(b.data());
  return bus;
}

AudioBusBuffers buffers_of(Bus& bus) {
  AudioBusBuffers b{};
  b.numChannels = static_cast<std::int32_t>(bus.pointers.size());
  b.silenceFlags = 0;
  b.channelBuffers32 = bus.pointers.data();
  return b;
}

}  // namespace

// The cursor is built from the member ring_, as the parameter has been moved from by then; this
// relies on ring_ being declared before cursor_.
Vst3Node::Vst3Node(vst3_com::Ref<IAudioProcessor> processor, std::span<const std::uint32_t> input_channels,
                   std::span<const std::uint32_t> output_channels, std::uint32_t max_frames, std::uint32_t channels,
                   std::shared_ptr<param_ring::ParamRing> ring, host_api::AliveFlag alive)
    : processor_(std::move(processor)),
      changes_(vst3_com::Ref<ParamChanges>::adopt(ParamChanges::create())),
      output_changes_(vst3_com::Ref<ParamChanges>::adopt(ParamChanges::create_output())),
      ring_(std::move(ring)),
      alive_(std::move(alive)),
      cursor_(*ring_),
      max_frames_(max_frames),
      channels_(channels) {
  for (auto n : input_channels) inputs_.push_back(make_bus(n, max_frames));
  for (auto n : output_channels) outputs_.push_back(make_bus(n, max_frames));
  for (auto& bus : inputs_) input_buffers_.push_back(buffers_of(bus));
  for (auto& bus : outputs_) output_buffers_.push_back(buffers_of(bus));
  if (processor_) latency_ = processor_->getLatencySamples();
}

Vst3Node::~Vst3Node() {
  // The order matters: once the flag reads false, the owner may take its own references to be the
  // last. The release store keeps the reset from being seen after it.
  processor_.reset();
  if (alive_) alive_->store(false, std::memory_order_release);
}

void Vst3Node::process(std::span<float> block, std::uint32_t frames) noexcept {
  const std::uint32_t ch = channels_;
  // Returns before the ring is drained, so pending changes wait for the next block that fits. The
  // product is widened to size_t so that it cannot wrap in 32 bits.
  if (frames == 0 || frames > max_frames_ || block.size() < std::size_t{frames} * ch || !processor_) return;

  changes_->clear();
  // The result of add_change can be ignored: the pool has PER_BLOCK queues, the most one drain
  // delivers.
  cursor_.drain(*ring_, [this](std::uint32_t id, double value) { changes_->add_change(id, value); });

  if (!inputs_.empty() && ch > 0) port_channels::to_input(block, ch, frames, inputs_.front().pointers);

  ProcessData data{};
  data.processMode = kRealtime;
  data.symbolicSampleSize = kSample32;
  data.numSamples = static_cast<std::int32_t>(frames);
  data.numInputs = static_cast<std::int32_t>(input_buffers_.size());
  data.numOutputs = static_cast<std::int32_t>(output_buffers_.size());
  data.inputs = input_buffers_.empty() ? nullptr : input_buffers_.data();
  data.outputs = output_buffers_.empty() ? nullptr : output_buffers_.data();
  data.inputParameterChanges = changes_.get();
  data.outputParameterChanges = output_changes_.get();
  // The plugin worked on the node's own buffers, so returning here leaves the block dry. The
  // changes drained for this call are not sent again.
  if (processor_->process(data) != kResultOk) return;

  if (ch == 0 || outputs_.empty()) return;
  port_channels::from_output(outputs_.front().pointers, block, ch, frames);
}

}  // namespace tavrin::audio::plugins::vst3_node
