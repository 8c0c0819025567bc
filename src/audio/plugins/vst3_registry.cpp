/*
 * Keeps VST3 instances in main-thread stores and answers requests for them by node id. Activation
 * creates an instance, restores its state, wires editor edits to the parameter ring and starts it,
 * then files it either in a slot or in the graveyard and hands the audio node to the caller. The
 * instance and the node share that ring and an alive flag, which lets the instance outlast the
 * node. Replacing or forgetting a slot only moves its instance to the graveyard; the periodic tick
 * destroys it once the node is gone.
 */
#include "audio/plugins/vst3_registry.h"

#include <fmt/format.h>

#include <map>
#include <variant>

#include "audio/plugins/editor_windows.h"
#include "audio/plugins/main_thread.h"
#include "audio/plugins/vst3_editor.h"
#include "audio/plugins/vst3_host.h"
#include "audio/plugins/vst3_node.h"
#include "audio/plugins/vst3_runloop.h"
#include "logs/log.h"

namespace tavrin::audio::plugins::vst3_registry {

using namespace vst3;
using host_api::AliveFlag;
using vst3_com::Ref;
using vst3_host::Vst3Instance;

namespace {

// The plugin editor's edits go onto the node's ring, where the audio node finds them.
class ToRing final : public vst3_com::EditListener {
 public:
  explicit ToRing(std::shared_ptr<param_ring::ParamRing> ring) : ring_(std::move(ring)) {}
  void param_edited(std::uint32_t id, double value) override { ring_->push(id, value); }
  void restart(std::int32_t flags) override {
    TLOG_WARN("vst3: plugin asked for a restart, ignored", logs::field("flags", flags));
  }

 private:
  // The same ring is passed to the instance's activation, so a value pushed here on the main
  // thread is picked up by the node in a later block.
  std::shared_ptr<param_ring::ParamRing> ring_;
};

struct Slot {
  std::string path;
  // Written in front of the saved state, so that a later restore can tell whether the text belongs
  // to this plugin.
  std::string plugin_id;
  Vst3Instance instance;
  // Tells the tick whether the audio node still exists. It has to travel with the instance when
  // the slot is buried.
  AliveFlag alive;
  std::optional<vst3_editor::EditorView> editor;  // the embedded editor, if any
};

// Main-thread state, never destroyed: instances are torn down by ticks, not at process exit.
struct Stores {
  std::map<std::string, Slot, std::less<>> slots;
  host_api::Graveyard<Vst3Instance> graveyard;
};
Stores& stores() {
  static auto* s = new Stores;
  return *s;
}

void detach_view(Slot& slot) { slot.editor.reset(); }

// Retires an instance that its node may still be using. The view goes first because it was
// attached to this instance's controller; the instance itself waits in the graveyard until a tick
// finds its node gone.
void bury(Slot& slot) {
  detach_view(slot);
  stores().graveyard.add(std::move(slot.instance), std::move(slot.alive));
}

// The saved text's payload back into the plugin. Foreign texts are ignored silently; the other
// problems are logged and the plugin keeps its defaults.
void restore(const Vst3Instance& instance, const host_api::PluginActivation& request) {
  const std::string_view text = *request.state;
  // Searches from the end because base64 text has no bar, so an id containing one still splits
  // correctly. For "FX|AAAA." the bar is at 2, the id is "FX" and the rest is "AAAA.".
  const auto bar = text.rfind('|');
  if (bar == std::string_view::npos || text.substr(0, bar) != request.plugin_id) return;
  const std::string_view rest = text.substr(bar + 1);
  // Yields the first problem found, or nothing on success. Both halves are decoded before the
  // plugin is touched, so a malformed second half cannot leave only the first applied.
  auto problem = [&]() -> std::optional<std::string> {
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return "saved state is not a vst3 blob";
    auto component = host_api::base64_decode(rest.substr(0, dot));
    if (!component) return fmt::format("saved state is not base64: {}", component.error());
    // Nothing after the dot is valid and gives an empty controller state: "AAAA." has its dot at
    // 4, leaving an empty second half.
    auto controller = host_api::base64_decode(rest.substr(dot + 1));
    if (!controller) return fmt::format("saved state is not base64: {}", controller.error());
    if (!instance.restore_state({std::move(*component), std::move(*controller)}))
      return "component rejected its saved state";
    return std::nullopt;
  }();
  if (problem)
    TLOG_WARN("vst3: saved state rejected, using defaults", logs::field("node_id", request.node_id),
              logs::field("path", request.path), logs::field("err", *problem));
}

// Runs `work` on the node's slot and wraps its result in an optional, empty when the id is
// unknown. `work` must therefore return a value, even a dummy one, as there is no optional of
// void.
template <typename F>
auto with_slot(std::string_view node_id, F&& work) -> std::optional<decltype(work(std::declval<Slot&>()))> {
  auto& slots = stores().slots;
  auto it = slots.find(node_id);
  if (it == slots.end()) return std::nullopt;
  return work(it->second);
}

class Vst3Host final : public host_api::PluginHost {
 public:
  std::expected<host_api::HostedNode, std::string> activate(host_api::PluginActivation request) override {
    // Ticking is requested before the instance exists, so that whatever activation leaves behind
    // has a tick to reclaim it.
    main_thread::start_ticking(main_thread::TickWork::Vst3, [] { vst3_host().tick_and_reclaim(); });
    return main_thread::run_expected(
        [request = std::move(request)]() mutable { return activate_on_main(std::move(request)); });
  }

  // A released node's editor window closes, as on the CLAP side: its view is gone.
  void forget(std::string_view node_id) override {
    (void)main_thread::run([id = std::string(node_id)] {
      auto& slots = stores().slots;
      // Extracting takes the slot out of the map at once, so lookups by id fail from here on while
      // the audio node can keep running. An unknown id skips the burial.
      if (auto node = slots.extract(id)) bury(node.mapped());
      editor::close_window(id);
      return std::monostate{};
    });
  }

  host_api::PluginStatus status(std::string_view node_id) override {
    return main_thread::run_or_empty([id = std::string(node_id)] {
      return with_slot(id,
                       [](Slot& slot) {
                         return host_api::PluginStatus{slot.path, slot.instance.has_editor()};
                       })
          .value_or(host_api::PluginStatus{});
    });
  }

  std::vector<host_api::PluginParamInfo> params(std::string_view node_id) override {
    return main_thread::run_or_empty([id = std::string(node_id)] {
      return with_slot(id, [](Slot& slot) { return slot.instance.params(); })
          .value_or(std::vector<host_api::PluginParamInfo>{});
    });
  }

  std::expected<std::optional<std::string>, host_api::Unsupported> save_state(std::string_view node_id) override {
    return main_thread::run_or_empty([id = std::string(node_id)] {
      // The lookup nests one optional in another; `value_or` flattens them, so an unknown node and
      // a plugin that gives no state both come back as an empty optional.
      return with_slot(id,
                       [](Slot& slot) -> std::optional<std::string> {
                         auto state = slot.instance.save_state();
                         if (!state) return std::nullopt;
                         return fmt::format("{}|{}.{}", slot.plugin_id, host_api::base64_encode(state->component),
                                            host_api::base64_encode(state->controller));
                       })
          .value_or(std::nullopt);
    });
  }

  std::expected<void, host_api::Unsupported> notify_param_changed(std::string_view node_id, std::uint32_t param_id,
                                                                  double value) override {
    (void)main_thread::run([id = std::string(node_id), param_id, value] {
      (void)with_slot(id, [&](Slot& slot) { return slot.instance.controller()->setParamNormalized(param_id, value); });
      return std::monostate{};
    });
    return {};
  }

  std::expected<editor::Size, std::string> embed_editor(std::string_view node_id,
                                                        const host_api::EditorWindow& window) override {
    const auto fail = [&](std::string_view cause) {
      return std::unexpected(fmt::format("vst3 {}: {}", node_id, cause));
    };
    const auto native = window.native();
    if (!native) return fail(fmt::format("window handle: {}", native.error()));
    using Kind = commands::NativeWindow::Kind;
    if (native->kind != Kind::Xlib && native->kind != Kind::Xcb && native->kind != Kind::Win32)
      return fail(fmt::format("VST3 editors need an X11 or Win32 window, got {}", commands::describe(native->kind)));
    return main_thread::run_expected([id = std::string(node_id), parent = native->id,
                                      window]() -> std::expected<editor::Size, std::string> {
      const auto fail_here = [&](std::string_view cause) {
        return std::unexpected(fmt::format("vst3 {}: {}", id, cause));
      };
      auto& slots = stores().slots;
      const auto it = slots.find(id);
      if (it == slots.end()) return fail_here("no plugin loaded");
      Slot& slot = it->second;
      // The callback holds its own copy of the window, since the view can ask for a resize long
      // after this call has returned.
      auto resize = [window](std::uint32_t width, std::uint32_t height) { (void)window.set_inner_size(width, height); };
      auto attached = vst3_editor::EditorView::attach(slot.instance.controller(), parent, std::move(resize));
      if (!attached) return fail_here(attached.error());
      // Two layers are checked: the outer one carries an attach error, the inner one is empty when
      // the plugin offers no view.
      if (!*attached) return fail_here("plugin has no editor");
      const editor::Size size = (*attached)->size();
      slot.editor = std::move(**attached);  // an old view is released first
      return size;
    });
  }

  void destroy_editor(std::string_view node_id) override {
    (void)with_slot(node_id, [](Slot& slot) {
      detach_view(slot);
      return true;
    });
  }

  void tick_and_reclaim() override {
    vst3_runloop::tick();
    // Collects retired instances whose nodes are gone; the loop below adds those still registered,
    // closing their editors before the instances are moved out.
    std::vector<Vst3Instance> dead = stores().graveyard.reclaim();
    for (auto& [id, slot] : host_api::take_dead(stores().slots)) {
      detach_view(slot);
      editor::close_window(id);
      dead.push_back(std::move(slot.instance));
    }
    // Torn down here, in order, with the stores let go of.
    for (auto& instance : dead) {
      const main_thread::TeardownWatch watching("a VST3 instance");
      // Declared after the watch, so it is destroyed before it at the end of each pass and the
      // teardown falls within the watched span.
      Vst3Instance gone = std::move(instance);
    }
  }
};

}  // namespace

host_api::PluginHost& vst3_host() {
  static auto* host = new Vst3Host;
  return *host;
}

std::expected<host_api::HostedNode, std::string> activate_on_main(host_api::PluginActivation request) {
  auto fail = [&](std::string_view cause) {
    return std::unexpected(fmt::format("vst3 {} [{}]: {}", request.node_id, request.path, cause));
  };
  auto instance = Vst3Instance::create(request.load_path.empty() ? request.path : request.load_path, request.plugin_id);
  if (!instance) return fail(instance.error());
  // State goes in before the edit handler is set and processing starts. A rejected state does not
  // stop the activation.
  if (request.state) restore(*instance, request);
  instance->set_handler(std::make_unique<ToRing>(request.ring));

  AliveFlag alive = host_api::make_alive_flag();
  auto node = instance->activate(request.sample_rate, request.max_frames, request.width, request.ring, alive);
  // Up to this point a failure destroys the new instance on return and leaves any slot already
  // registered under this id untouched.
  if (!node) return fail(node.error());

  auto& s = stores();
  if (request.register_instance) {
    // The old slot must leave the map first, because `emplace` does nothing when the key is
    // already present.
    if (auto old = s.slots.extract(request.node_id)) bury(old.mapped());
    // The node's editor showed the old instance; it closes, as on the CLAP side.
    editor::close_window(request.node_id);
    s.slots.emplace(request.node_id, Slot{request.path, request.plugin_id, std::move(*instance), std::move(alive), {}});
  } else {
    // Without registration the instance goes straight to the graveyard, where it serves its node
    // until that is dropped but cannot be found by id.
    s.graveyard.add(std::move(*instance), std::move(alive));
  }
  return host_api::HostedNode(host_api::HostedNode::Kind::Vst3,
                              std::make_unique<vst3_node::Vst3Node>(std::move(*node)));
}

}  // namespace tavrin::audio::plugins::vst3_registry
