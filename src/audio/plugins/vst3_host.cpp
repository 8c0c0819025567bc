/*
 * Creates a VST3 plugin from a module, negotiates its audio buses, carries its state and takes it
 * apart again. Creation yields a component and a controller, which may be one object, and passes
 * the component's state to the controller. Activation then offers channel layouts, sets up
 * processing and moves the processor into a node for the audio side. State and parameter calls
 * work on the two halves directly. Teardown reverses the set-up and releases the module last,
 * since the plugin's code lives in its library.
 */
#include "audio/plugins/vst3_host.h"

#include <fmt/format.h>

#include <algorithm>

#include "audio/plugins/scan.h"
#include "logs/log.h"

namespace tavrin::audio::plugins::vst3_host {

using namespace vst3;
using vst3_com::Ref;

namespace {

// The speaker bits of the VST3 speaker arrangements, by channel count.
constexpr SpeakerArrangement ARRANGEMENTS[] = {
    0x80000,  // 1: mono (M)
    0x3,      // 2: stereo (L R)
    0x7,      // 3: L R C
    0x33,     // 4: quadro (L R Ls Rs)
    0x37,     // 5: 5.0 (L R C Ls Rs)
    0x3f,     // 6: 5.1 (L R C Lfe Ls Rs)
    0x637,    // 7: 7.0 (L R C Ls Rs Sl Sr)
    0x63f,    // 8: 7.1 (L R C Lfe Ls Rs Sl Sr)
};
// Serves both as the second layout offered to a plugin and as the guess for a bus whose own layout
// cannot be found out.
constexpr SpeakerArrangement STEREO = 0x3;

std::string cause(std::string_view plugin_id, std::string_view reason) {
  return fmt::format("{}: {}", plugin_id, reason);
}

// Terminates an initialised half that never became part of an instance.
template <typename I>
void abandon(Ref<I>& half) {
  // Terminating comes before the release because the half may be freed by it. This is for
  // initialised halves only; one that refused to initialise is just released.
  if (half) half->terminate();
  half.reset();
}

// A fresh empty stream for the plugin to write into.
Ref<vst3_com::MemoryStream> empty_stream() {
  return Ref<vst3_com::MemoryStream>::adopt(vst3_com::MemoryStream::create());
}

// The controller learns the component's current state.
void sync_controller(IComponent& component, IEditController& controller) {
  // The component writes its state into the stream, which leaves the position at the end, so it is
  // sought back to the start before the controller reads it. A failure at any step just leaves the
  // controller with the values it has; creation goes on.
  auto s = empty_stream();
  if (component.getState(s.get()) != kResultOk) return;
  if (s->seek(0, kIBSeekSet, nullptr) != kResultOk) return;
  (void)controller.setComponentState(s.get());
}

// Both halves' connection points are joined both ways; halves without one need nothing.
bool connect(IComponent& component, IEditController& controller) {
  // The halves come in as plain references, so share takes a reference of its own for the query.
  // If either half lacks a connection point the result is still true, so true means "nothing
  // refused", not "a link exists".
  auto a = Ref<IComponent>::share(&component).query<IConnectionPoint>();
  auto b = Ref<IEditController>::share(&controller).query<IConnectionPoint>();
  if (!a || !b) return true;
  if (a->connect(b.get()) != kResultOk) return false;
  return b->connect(a.get()) == kResultOk;
}

// The same bits as the first entry of ARRANGEMENTS, offered last, when both the wanted layout and
// stereo were refused.
constexpr SpeakerArrangement MONO = 0x80000;

// One direction's buses as the component describes them.
struct Buses {
  // The two vectors run in parallel: entry i of each describes bus i.
  std::vector<bool> main;                   // by bus index
  std::vector<SpeakerArrangement> current;  // what an auxiliary bus keeps
};

Buses buses_of(IComponent& component, IAudioProcessor& processor, std::int32_t direction) {
  Buses b;
  // A negative count from the plugin is taken as no buses.
  const std::int32_t count = std::max(component.getBusCount(kAudio, direction), 0);
  for (std::int32_t i = 0; i < count; ++i) {
    BusInfo info{};
    const bool ok = component.getBusInfo(kAudio, direction, i, info) == kResultOk;
    // A bus that cannot be described counts as auxiliary, so it is neither offered the node's
    // layout nor activated.
    b.main.push_back(ok && info.busType == kMain);
    SpeakerArrangement arrangement = 0;
    // When the plugin does not tell the arrangement, it is derived from the channel count: 6
    // channels give 0x3f, and 0 is raised to 1 and gives mono. A count above 8, or a bus without
    // info, falls back to stereo.
    if (processor.getBusArrangement(direction, i, arrangement) != kResultOk) {
      const auto by_count =
          ok ? arrangement_for(static_cast<std::size_t>(std::max(info.channelCount, 1))) : std::nullopt;
      arrangement = by_count.value_or(STEREO);
    }
    b.current.push_back(arrangement);
  }
  return b;
}

// The node's layout goes to the main buses only; a sidechain or other auxiliary bus keeps its
// own (it is left inactive and fed silence).
bool offer(IAudioProcessor& processor, SpeakerArrangement arrangement, const Buses& inputs, const Buses& outputs) {
  auto layout = [&](const Buses& b) {
    // At least one element is allocated so that data() points at something even when the direction
    // has no buses. The count passed to the plugin is still the real one, so a plugin without
    // inputs is told 0.
    std::vector<SpeakerArrangement> out(std::max<std::size_t>(b.main.size(), 1), arrangement);
    for (std::size_t i = 0; i < b.main.size(); ++i)
      if (!b.main[i]) out[i] = b.current[i];
    return out;
  };
  // Both arrays must outlive the call below, which gets pointers into them.
  auto in = layout(inputs);
  auto out = layout(outputs);
  return processor.setBusArrangements(in.data(), static_cast<std::int32_t>(inputs.main.size()), out.data(),
                                      static_cast<std::int32_t>(outputs.main.size())) == kResultTrue;
}

}  // namespace

std::optional<SpeakerArrangement> arrangement_for(std::size_t width) noexcept {
  // The table starts at one channel, so width 6 reads index 5, which is 0x3f. Widths 0 and 9 have
  // no entry, and activate then goes straight to stereo.
  if (width < 1 || width > std::size(ARRANGEMENTS)) return std::nullopt;
  return ARRANGEMENTS[width - 1];
}

std::expected<Vst3Instance, std::string> Vst3Instance::create(const std::filesystem::path& bundle,
                                                              std::string_view plugin_id) {
  // Declared before the plugin objects, so on an early return it is destroyed after them and their
  // code is still loaded while they are released.
  auto module = vst3_backend::Vst3Module::open(bundle);
  if (!module) return std::unexpected(module.error());
  const auto cid = vst3_backend::parse_cid(plugin_id);
  if (!cid) return std::unexpected(cause(plugin_id, "not a class id"));

  // Held for the creation only; the plugin takes its own references if it keeps them.
  auto factory = Ref<IPluginFactory>::share((*module)->factory);
  auto host = Ref<vst3_com::HostApplication>::adopt(vst3_com::HostApplication::create());
  FUnknown* context = static_cast<IHostApplication*>(host.get());

  void* obj = nullptr;
  if (factory->createInstance(cid->data(), IComponent::iid.bytes, &obj) != kResultOk)
    return std::unexpected(cause(plugin_id, "factory refused to create the component"));
  // A factory can report success and still hand back nothing, so the pointer is checked apart from
  // the result.
  if (!obj) return std::unexpected(cause(plugin_id, "factory returned a null component"));
  // The factory's reference is taken over without adding another.
  auto component = Ref<IComponent>::adopt(static_cast<IComponent*>(obj));
  if (component->initialize(context) != kResultOk)
    return std::unexpected(cause(plugin_id, "component rejected the host context"));

  bool connected = false;
  // A component that also answers as a controller is one object with two references. It was
  // initialised above, so the separate creation, initialisation and connection are skipped and
  // connected stays false.
  auto controller = component.query<IEditController>();
  if (!controller) {
    TUID controller_cid{};
    if (component->getControllerClassId(controller_cid) != kResultOk) {
      abandon(component);
      return std::unexpected(cause(plugin_id, "component has no editor controller"));
    }
    // Cleared because it still holds the component's address, which would hide a null controller.
    obj = nullptr;
    if (factory->createInstance(controller_cid, IEditController::iid.bytes, &obj) != kResultOk) {
      abandon(component);
      return std::unexpected(cause(plugin_id, "factory refused to create the controller"));
    }
    if (!obj) {
      abandon(component);
      return std::unexpected(cause(plugin_id, "factory returned a null controller"));
    }
    controller = Ref<IEditController>::adopt(static_cast<IEditController*>(obj));
    if (controller->initialize(context) != kResultOk) {
      // This half never initialised, so it is released without being terminated; the component did
      // initialise and gets the full treatment.
      controller.reset();
      abandon(component);
      return std::unexpected(cause(plugin_id, "controller rejected the host context"));
    }
    if (!connect(*component, *controller)) {
      // The controller goes before the component, the same order in which teardown terminates
      // them.
      abandon(controller);
      abandon(component);
      return std::unexpected(cause(plugin_id, "halves refused to connect"));
    }
    connected = true;
  }
  // Done for both kinds of plugin, even when one object would be reading its own state.
  sync_controller(*component, *controller);
  return Vst3Instance(std::move(component), std::move(controller), std::move(*module), connected);
}

Vst3Instance& Vst3Instance::operator=(Vst3Instance&& other) noexcept {
  if (this != &other) {
    // The old plugin must be fully gone first: assigning the members one by one would replace its
    // module without the ordered shutdown.
    tear_down();
    component_ = std::move(other.component_);
    controller_ = std::move(other.controller_);
    module_ = std::move(other.module_);
    handler_ = std::move(other.handler_);
    connected_ = other.connected_;
  }
  return *this;
}

void Vst3Instance::tear_down() noexcept {
  // Without a component there is nothing to undo, which makes a second call do nothing.
  if (!component_) return;
  // Undoes activation backwards: processing stops before the component goes inactive. It runs even
  // if the plugin was never activated.
  if (auto processor = component_.query<IAudioProcessor>()) (void)processor->setProcessing(false);
  (void)component_->setActive(false);
  // Set for separate halves only. When one object is both, it must not be disconnected from itself
  // or terminated twice.
  if (connected_) {
    auto a = component_.query<IConnectionPoint>();
    auto b = controller_.query<IConnectionPoint>();
    if (a && b) {
      (void)a->disconnect(b.get());
      (void)b->disconnect(a.get());
    }
    // The connection point references are dropped before the halves are terminated.
    a.reset();
    b.reset();
    (void)controller_->terminate();
  }
  (void)component_->terminate();
  // The module goes last: its library is closed only after every plugin object is released.
  component_.reset();
  // The controller is released before the handler it was given, so the handler is still there for
  // it until then.
  controller_.reset();
  handler_.reset();
  module_.reset();
}

void Vst3Instance::set_handler(std::unique_ptr<vst3_com::EditListener> listener) {
  auto handler = Ref<vst3_com::ComponentHandler>::adopt(vst3_com::ComponentHandler::create(std::move(listener)));
  (void)controller_->setComponentHandler(handler.get());
  // The controller already has the new handler when this assignment lets the old one go.
  handler_ = std::move(handler);
}

std::vector<std::int32_t> Vst3Instance::all_bus_indices(std::int32_t direction) const {
  std::vector<std::int32_t> indices;
  const std::int32_t count = component_->getBusCount(kAudio, direction);
  for (std::int32_t i = 0; i < count; ++i) indices.push_back(i);
  return indices;
}

std::vector<std::uint32_t> Vst3Instance::channel_counts(const std::vector<std::int32_t>& indices,
                                                        std::int32_t direction) const {
  // One entry for each index, in the same order. A bus that fails or reports no channels is
  // entered as 0 rather than skipped, which would shift the buses after it.
  std::vector<std::uint32_t> counts;
  for (std::int32_t i : indices) {
    BusInfo info{};
    const bool ok = component_->getBusInfo(kAudio, direction, i, info) == kResultOk && info.channelCount > 0;
    counts.push_back(ok ? static_cast<std::uint32_t>(info.channelCount) : 0);
  }
  return counts;
}

std::expected<vst3_node::Vst3Node, std::string> Vst3Instance::activate(std::uint32_t sample_rate,
                                                                       std::size_t max_frames, std::size_t width,
                                                                       std::shared_ptr<param_ring::ParamRing> ring,
                                                                       host_api::AliveFlag alive) {
  auto processor = component_.query<IAudioProcessor>();
  if (!processor) return std::unexpected(std::string("component is not an audio processor"));
  if (processor->canProcessSampleSize(kSample32) != kResultTrue)
    return std::unexpected(std::string("plugin cannot process 32-bit float"));

  // Read before the first offer, so auxiliary buses are offered the arrangements they had before
  // negotiation.
  const Buses inputs = buses_of(*component_, *processor, kInput);
  const Buses outputs = buses_of(*component_, *processor, kOutput);
  std::size_t channels = width;
  const auto wanted = arrangement_for(width);
  // At width 6 the offers are 0x3f, then 0x3, then mono, stopping at the first one accepted.
  // Accepting stereo makes channels 2, while accepting mono leaves it at 6. At width 9 there is no
  // matching layout, so stereo is the first offer.
  if (!wanted || !offer(*processor, *wanted, inputs, outputs)) {
    if (offer(*processor, STEREO, inputs, outputs)) {
      channels = 2;
    } else if (!offer(*processor, MONO, inputs, outputs)) {
      return std::unexpected(fmt::format("plugin refused both a {}-channel and a stereo bus layout", width));
    }
    // Mono: the node keeps its width; the plugin hears the mean and every channel gets its output.
  }
  if (channels != width)
    TLOG_DEBUG("vst3: plugin would not take the node's width; driving it per pair", logs::field("channels", width),
               logs::field("accepted", channels));

  // Main buses are switched on and auxiliary ones off explicitly, whatever the plugin's defaults
  // are.
  for (std::size_t i = 0; i < inputs.main.size(); ++i)
    (void)component_->activateBus(kAudio, kInput, static_cast<std::int32_t>(i), inputs.main[i] ? 1 : 0);
  for (std::size_t i = 0; i < outputs.main.size(); ++i)
    (void)component_->activateBus(kAudio, kOutput, static_cast<std::int32_t>(i), outputs.main[i] ? 1 : 0);
  // Every bus gets buffers, in index order (main buses come first); auxiliary ones stay silent.
  const auto in_buses = all_bus_indices(kInput);
  const auto out_buses = all_bus_indices(kOutput);

  ProcessSetup setup{};
  setup.processMode = kRealtime;
  setup.symbolicSampleSize = kSample32;
  setup.maxSamplesPerBlock = static_cast<std::int32_t>(max_frames);
  setup.sampleRate = static_cast<double>(sample_rate);
  // VST3 wants the set-up while the component is inactive, then activation, then processing, so
  // these three calls must stay in this order.
  if (processor->setupProcessing(setup) != kResultOk)
    return std::unexpected(fmt::format("plugin refused {} Hz at {} frames per block", sample_rate, max_frames));
  if (component_->setActive(1) != kResultOk) return std::unexpected(std::string("plugin refused to activate"));
  (void)processor->setProcessing(1);

  // Counted after the negotiation, so the node's buffers match the layout that was accepted rather
  // than the one first reported.
  const auto in_counts = channel_counts(in_buses, kInput);
  const auto out_counts = channel_counts(out_buses, kOutput);
  return vst3_node::Vst3Node(std::move(processor), in_counts, out_counts, static_cast<std::uint32_t>(max_frames),
                             static_cast<std::uint32_t>(channels), std::move(ring), std::move(alive));
}

std::optional<Vst3Instance::State> Vst3Instance::save_state() const {
  auto component_bytes = empty_stream();
  if (component_->getState(component_bytes.get()) != kResultOk) return std::nullopt;
  // The component's bytes are required, but the controller's are a bonus and stay empty if it
  // fails.
  State state{component_bytes->data(), {}};
  auto controller_bytes = empty_stream();
  if (controller_->getState(controller_bytes.get()) == kResultOk) state.controller = controller_bytes->data();
  return state;
}

bool Vst3Instance::restore_state(const State& state) const {
  auto s = Ref<IBStream>::adopt(stream(state.component));
  if (component_->setState(s.get()) != kResultOk) return false;
  // Reading the state moved the stream's position, so without the seek the controller would start
  // at the end. If the seek fails the controller is simply not told.
  if (s->seek(0, kIBSeekSet, nullptr) == kResultOk) (void)controller_->setComponentState(s.get());
  if (!state.controller.empty()) {
    auto c = Ref<IBStream>::adopt(stream(state.controller));
    (void)controller_->setState(c.get());
  }
  return true;
}

}  // namespace tavrin::audio::plugins::vst3_host

namespace tavrin::audio::plugins::vst3_host {

// Parameters that are skipped leave no gap, so a position in the list is not the plugin's own
// index; the id is what identifies a parameter.
std::vector<host_api::PluginParamInfo> Vst3Instance::params() const {
  std::vector<host_api::PluginParamInfo> list;
  const std::int32_t count = controller_->getParameterCount();
  for (std::int32_t i = 0; i < count; ++i) {
    ParameterInfo info{};
    if (controller_->getParameterInfo(i, info) != kResultOk) continue;
    if ((info.flags & (kIsHidden | kIsProgramChange)) != 0) continue;
    const auto title = std::span<const char16_t>(info.title, std::size(info.title));
    // A title that fills the whole array has no terminator. The search then stops at the array's
    // end and the full title is used.
    const auto end = std::find(title.begin(), title.end(), u'\0');
    host_api::PluginParamInfo p;
    p.id = info.id;
    p.name = utf16(title.first(static_cast<std::size_t>(end - title.begin())));
    p.min = 0.0;
    p.max = 1.0;
    p.default_value = info.defaultNormalizedValue;
    p.value = controller_->getParamNormalized(info.id);
    // Stepped means the parameter has discrete values: a step count above 0, or the list flag even
    // when the count is 0.
    p.stepped = info.stepCount > 0 || (info.flags & kIsList) != 0;
    p.read_only = (info.flags & kIsReadOnly) != 0;
    list.push_back(std::move(p));
  }
  return list;
}

bool Vst3Instance::has_editor() const {
  // A real view is created just to test it for null, so this is not a cheap query.
  auto view = Ref<IPlugView>::adopt(controller_->createView(kEditor));
  return static_cast<bool>(view);
}

}  // namespace tavrin::audio::plugins::vst3_host
