/*
 * Runs a CLAP plugin over one audio block at a time, using buffers and CLAP structs built once in
 * the constructor. For each block, process turns queued parameter changes into events, copies the
 * samples into the first input port, calls the plugin and copies the first output port back if the
 * call succeeded. The CLAP structs hold raw pointers into the node's own vectors, so those must
 * keep their size and place for the node's lifetime.
 */
#include "audio/plugins/plugin_node.h"

#include "audio/plugins/port_channels.h"

#include "audio/plugins/clap_host.h"

#include <algorithm>

namespace tavrin::audio::plugins::node {

namespace {

std::uint32_t events_size(const clap_input_events* list) {
  return static_cast<std::uint32_t>(static_cast<const std::vector<clap_event_param_value>*>(list->ctx)->size());
}

// An index past the end yields null. The header is the event's first member, so the plugin can
// cast it back to the full event by its type.
const clap_event_header* events_get(const clap_input_events* list, std::uint32_t index) {
  const auto& events = *static_cast<const std::vector<clap_event_param_value>*>(list->ctx);
  return index < events.size() ? &events[index].header : nullptr;
}

// Output events are dropped; true tells the plugin that its push succeeded.
bool discard_event(const clap_output_events*, const clap_event_header*) { return true; }

}  // namespace

// Counts {2, 1} give two ports, with two channels and one channel of max_frames zeros. The
// pointers stay valid when a Port is moved, but not if a channel is resized.
std::vector<PluginNode::Port> PluginNode::make_ports(const std::vector<std::uint32_t>& counts, std::size_t max_frames) {
  std::vector<Port> ports(counts.size());
  for (std::size_t p = 0; p < counts.size(); ++p) {
    ports[p].channels.assign(counts[p], std::vector<float>(max_frames, 0.0f));
    for (auto& channel : ports[p].channels) ports[p].pointers.push_back(channel.data());
  }
  return ports;
}

// The ring must not be null: cursor_ starts at its head, which works because ring_ is declared
// before cursor_. Changes pushed earlier are not replayed.
PluginNode::PluginNode(std::shared_ptr<clap_host::PluginHandle> processor, std::vector<std::uint32_t> input_channels,
                       std::vector<std::uint32_t> output_channels, std::size_t max_frames,
                       std::shared_ptr<param_ring::ParamRing> ring, host_api::AliveFlag alive, std::size_t width,
                       std::uint32_t latency)
    : processor_(std::move(processor)),
      inputs_(make_ports(input_channels, max_frames)),
      outputs_(make_ports(output_channels, max_frames)),
      ring_(std::move(ring)),
      cursor_(*ring_),
      alive_(std::move(alive)),
      max_frames_(max_frames),
      width_(width),
      latency_(latency),
      any_channel_(std::ranges::any_of(input_channels, [](std::uint32_t n) { return n > 0; }) ||
                   std::ranges::any_of(output_channels, [](std::uint32_t n) { return n > 0; })) {
  for (Port& port : inputs_) {
    input_buffers_.push_back(clap_audio_buffer{port.pointers.data(), nullptr,
                                               static_cast<std::uint32_t>(port.channels.size()), 0, 0});
  }
  for (Port& port : outputs_) {
    output_buffers_.push_back(clap_audio_buffer{port.pointers.data(), nullptr,
                                                static_cast<std::uint32_t>(port.channels.size()), 0, 0});
  }
  // One drain yields at most 64 entries, so push_back in process never has to grow the vector.
  events_.reserve(MAX_EVENTS);
  in_events_ = clap_input_events{&events_, events_size, events_get};
  out_events_ = clap_output_events{nullptr, discard_event};
}

PluginNode::~PluginNode() {
  // Reset by hand because members are destroyed after the body, when the flag would already be
  // false.
  processor_.reset();
  alive_->store(false, std::memory_order_release);
}

void PluginNode::process(std::span<float> samples, std::uint32_t frames) noexcept {
  const std::size_t f = frames;
  // A refused block returns before the drain, so queued changes wait for the next one and the
  // steady time stands still. Width 2 with 256 frames needs 512 samples.
  if (f == 0 || f > max_frames_ || samples.size() < width_ * f) return;
  events_.clear();
  cursor_.drain(*ring_, [&](std::uint32_t id, double value) {
    // param_id accepts "4294967295", which is CLAP's invalid id, so it is filtered here.
    if (id == CLAP_INVALID_ID) return;
    clap_event_param_value event{};
    event.header = clap_event_header{sizeof(clap_event_param_value), 0, CLAP_CORE_EVENT_SPACE_ID,
                                     CLAP_EVENT_PARAM_VALUE, 0};
    event.param_id = id;
    event.cookie = nullptr;
    // In CLAP, -1 is a wildcard: the change addresses the parameter as a whole, not one note,
    // port, channel or key.
    event.note_id = -1;
    event.port_index = -1;
    event.channel = -1;
    event.key = -1;
    event.value = value;
    events_.push_back(event);  // within the room reserved for one block's 64 entries
  });

  if (!inputs_.empty()) port_channels::to_input(samples, width_, f, inputs_.front().pointers);

  const clap_plugin* plugin = processor_->get();
  clap_process_status status = CLAP_PROCESS_ERROR;
  bool called = false;
  if (plugin->process) {
    clap_process process{};
    process.steady_time = static_cast<std::int64_t>(steady_);
    // Without a channel on any port there is nothing to render, so the call has zero frames and
    // still delivers the events.
    process.frames_count = any_channel_ ? frames : 0;
    process.transport = nullptr;
    process.audio_inputs = input_buffers_.data();
    process.audio_outputs = output_buffers_.data();
    process.audio_inputs_count = static_cast<std::uint32_t>(input_buffers_.size());
    process.audio_outputs_count = static_cast<std::uint32_t>(output_buffers_.size());
    process.in_events = &in_events_;
    process.out_events = &out_events_;
    status = plugin->process(plugin, &process);
    called = true;
  }
  // An error or an unknown status falls outside this range, and the output buffers are then not
  // copied back.
  const bool ok = called && status >= CLAP_PROCESS_CONTINUE && status <= CLAP_PROCESS_SLEEP;
  if (ok && !outputs_.empty() && !outputs_.front().channels.empty())
    port_channels::from_output(outputs_.front().pointers, samples, width_, f);

  // Advances even if the plugin failed, so the time follows the stream.
  steady_ += f;
}

}  // namespace tavrin::audio::plugins::node
