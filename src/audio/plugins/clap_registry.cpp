/*
 * Keeps running CLAP instances by node id and answers the host interface from them. Activation
 * creates an instance, gives it any saved state, activates it and returns the audio node, while
 * the instance itself stays behind in a slot or in the graveyard, beside an alive flag. Calls that
 * name a node look up its slot and act on the instance there. The tick drives the registered
 * instances, then tears down those that the graveyard and the dead slots hand back.
 */
#include "audio/plugins/clap_registry.h"

#include "audio/plugins/clap_host.h"
#include "audio/plugins/editor_windows.h"
#include "audio/plugins/main_thread.h"

#include <fmt/format.h>

#include <map>
#include <utility>

namespace tavrin::audio::plugins::clap_registry {

namespace {

using clap_host::ClapInstance;

// The flag is the one passed to the instance's activate(); the pair stays together when the slot
// is retired to the graveyard.
struct Slot {
  ClapInstance instance;
  host_api::AliveFlag alive;
};

// Main-thread stores, never destroyed: the ticker may still post work while the process exits.
clap_host::Bundles& BUNDLES() {
  static auto* bundles = new clap_host::Bundles;
  return *bundles;
}
// The transparent std::less<> lets find() take a string_view without building a std::string.
std::map<std::string, Slot, std::less<>>& SLOTS() {
  static auto* slots = new std::map<std::string, Slot, std::less<>>;
  return *slots;
}
host_api::Graveyard<ClapInstance>& GRAVEYARD() {
  static auto* graveyard = new host_api::Graveyard<ClapInstance>;
  return *graveyard;
}

// Main thread: `op` on the node's registered instance, none without one.
template <typename Op>
auto with_slot(std::string_view node_id, Op&& op) -> std::optional<decltype(op(std::declval<ClapInstance&>()))> {
  // The returned optional wraps the result of `op`, so `op` has to return a value even when there
  // is nothing to report.
  auto& slots = SLOTS();
  const auto it = slots.find(node_id);
  if (it == slots.end()) return std::nullopt;
  return op(it->second.instance);
}

// The editor goes with the registration: its GUI is destroyed here, while its window still
// exists, rather than by the instance's teardown after the window has gone.
void retire_slot(std::string_view node_id) {
  auto& slots = SLOTS();
  const auto it = slots.find(node_id);
  if (it == slots.end()) return;
  it->second.instance.destroy_gui();
  // extract() unlinks the entry without copying it, so the instance and flag can be moved out;
  // teardown waits for a later reclaim in tick_and_reclaim.
  auto node = slots.extract(it);
  GRAVEYARD().add(std::move(node.mapped().instance), std::move(node.mapped().alive));
}

// Holds no state of its own. destroy_editor and tick_and_reclaim touch the stores directly, so
// they must be called on the main thread; the other methods that use the stores go through
// main_thread first.
class ClapHost final : public host_api::PluginHost {
 public:
  std::expected<host_api::HostedNode, std::string> activate(host_api::PluginActivation request) override {
    main_thread::start_ticking(main_thread::TickWork::Clap, [] { clap_host().tick_and_reclaim(); });
    // The closure owns the request and is mutable so that it can move it on.
    return main_thread::run_expected(
        [request = std::move(request)]() mutable { return activate_on_main(std::move(request)); });
  }

  void forget(std::string_view node_id) override {
    (void)main_thread::run([id = std::string(node_id)] {
      retire_slot(id);
      editor::close_window(id);
      return std::monostate{};
    });
  }

  host_api::PluginStatus status(std::string_view node_id) override {
    return main_thread::run_or_empty([id = std::string(node_id)] {
      return with_slot(id, [](ClapInstance& instance) {
               return host_api::PluginStatus{instance.path(), instance.has_embedded_editor()};
             })
          .value_or(host_api::PluginStatus{});
    });
  }

  std::vector<host_api::PluginParamInfo> params(std::string_view node_id) override {
    return main_thread::run_or_empty([id = std::string(node_id)] {
      return with_slot(id, [](ClapInstance& instance) { return instance.params(); })
          .value_or(std::vector<host_api::PluginParamInfo>{});
    });
  }

  // A node without a slot gives a successful but empty result, not Unsupported.
  std::expected<std::optional<std::string>, host_api::Unsupported> save_state(std::string_view node_id) override {
    return main_thread::run_or_empty([id = std::string(node_id)] {
      return with_slot(id, [](ClapInstance& instance) { return instance.save_state(); })
          .value_or(std::optional<std::string>{});
    });
  }

  std::expected<void, host_api::Unsupported> notify_param_changed(std::string_view, std::uint32_t, double) override {
    // CLAP parameter changes reach the plugin through the ring alone.
    return std::unexpected(host_api::Unsupported{PluginFormat::Clap, "notify_param_changed"});
  }

  std::expected<editor::Size, std::string> embed_editor(std::string_view node_id,
                                                        const host_api::EditorWindow& window) override {
    return main_thread::run_expected([id = std::string(node_id), window]() -> std::expected<editor::Size, std::string> {
      // Closed by the user before this ran: its close handler found no GUI to destroy, so none is
      // created for it.
      const auto current = editor::windows::find(id);
      // A request made for serial 7 is refused once the node's entry holds serial 8.
      if (!current || current->serial() != window.serial())
        return std::unexpected(fmt::format("clap {}: the editor window was closed", id));
      // Two layers: the outer optional is empty without a slot, the inner expected carries the
      // instance's own error.
      auto embedded = with_slot(id, [&](ClapInstance& instance) { return instance.embed_editor(window); });
      if (!embedded) return std::unexpected(fmt::format("clap {}: plugin is not running", id));
      return std::move(*embedded);
    });
  }

  void destroy_editor(std::string_view node_id) override {
    (void)with_slot(node_id, [](ClapInstance& instance) {
      instance.destroy_gui();
      return true;
    });
  }

  void tick_and_reclaim() override {
    // Read once, so the instances all get the same time within one tick.
    const auto now = clap_host::Clock::now();
    for (auto& [id, slot] : SLOTS()) slot.instance.tick(now);
    std::vector<ClapInstance> dead = GRAVEYARD().reclaim();
    for (auto& [id, slot] : host_api::take_dead(SLOTS())) {
      editor::close_window(id);
      dead.push_back(std::move(slot.instance));
    }
    // Reclaimed ones first, then those of the dead slots; each teardown watched.
    for (ClapInstance& instance : dead) {
      // The label is built before `instance` is moved from. `gone` is declared after `watching`,
      // so it is destroyed first, while the watch still exists.
      const main_thread::TeardownWatch watching(fmt::format("{} in {}", instance.plugin_id(), instance.path()));
      ClapInstance gone = std::move(instance);
    }
  }
};

}  // namespace

host_api::PluginHost& clap_host() {
  static auto* host = new ClapHost;
  return *host;
}

// Errors return before the slots or the graveyard change, so a failed activation leaves the node's
// earlier instance and window in place.
std::expected<host_api::HostedNode, std::string> activate_on_main(host_api::PluginActivation request) {
  auto instance = ClapInstance::create(BUNDLES(), request.node_id, request.path, request.plugin_id, request.load_path);
  if (!instance) return std::unexpected(std::move(instance.error()));
  if (request.state) instance->restore_state(request.node_id, *request.state);
  host_api::AliveFlag alive = host_api::make_alive_flag();
  auto node = instance->activate(request.sample_rate, request.max_frames, request.width, request.ring, alive);
  if (!node) return std::unexpected(std::move(node.error()));
  if (request.register_instance) {
    retire_slot(request.node_id);
    editor::close_window(request.node_id);
    SLOTS().insert_or_assign(request.node_id, Slot{std::move(*instance), std::move(alive)});
  } else {
    // Outside the slots the instance is neither found by node id nor ticked; an earlier
    // registration under the same id stays as it is.
    GRAVEYARD().add(std::move(*instance), std::move(alive));
  }
  return node;
}

}  // namespace tavrin::audio::plugins::clap_registry
