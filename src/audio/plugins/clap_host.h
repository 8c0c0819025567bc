#pragma once

// One running CLAP plugin and the host it calls back. Everything here belongs to the main thread
// except the audio node that activation returns and the callback-requested flag, which any
// thread may set.

#include "audio/plugins/clap_abi.h"
#include "audio/plugins/clap_entry.h"
#include "audio/plugins/host_api.h"
#include "audio/plugins/param_ring.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::audio::plugins::clap_host {

using Clock = std::chrono::steady_clock;

// The host information every plugin receives, and the libraries loaded so far (by path as
// given; never unloaded while the program runs).
struct Bundles {
  std::string name = "Tavrin";
  std::string vendor = "Wexa";
  std::string url;
  std::string version = "0.5.16";
  std::map<std::string, SharedEntry, std::less<>> entries;

  Bundles();
};

struct TimerReg {
  std::chrono::milliseconds period;
  Clock::time_point deadline;
  std::uint32_t id;
};

struct TimerState {
  std::vector<TimerReg> timers;  // in registration order
  std::uint32_t next_id = 0;

  // Requests below 16 ms get 15 ms.
  std::uint32_t add(std::uint32_t period_ms, Clock::time_point now);
  void remove(std::uint32_t id);
  // Ids of the timers due at `now`, each rescheduled from now.
  std::vector<std::uint32_t> due(Clock::time_point now);
};

// The plugin handle, shared by the instance and its audio node's processor. The last holder
// stops, deactivates and destroys the plugin, on its own thread.
class PluginHandle {
 public:
  explicit PluginHandle(const clap_plugin* plugin) noexcept : plugin_(plugin) {}
  ~PluginHandle();
  PluginHandle(const PluginHandle&) = delete;
  PluginHandle& operator=(const PluginHandle&) = delete;

  const clap_plugin* get() const noexcept { return plugin_; }
  template <typename Ext>
  const Ext* extension(const char* id) const noexcept {
    return plugin_->get_extension ? static_cast<const Ext*>(plugin_->get_extension(plugin_, id)) : nullptr;
  }

  bool active = false;
  bool processing = false;

 private:
  const clap_plugin* plugin_;
};

// What the plugin's clap_host record leads to.
struct TavrinHost {
  // Any thread.
  std::string node_id;
  std::atomic<bool> callback_requested{false};
  // Main thread.
  std::shared_ptr<TimerState> timers;
  bool* editor_open = nullptr;
  ::clap_host record{};
};

class ClapInstance {
 public:
  // The library is loaded from `load_path` (the path as checked; empty: `path`); `path` is the
  // node's own text, used in messages and the status.
  static std::expected<ClapInstance, std::string> create(Bundles& bundles, std::string_view node_id,
                                                         std::string_view path, std::string_view plugin_id,
                                                         std::string_view load_path = {});

  ClapInstance(ClapInstance&&) noexcept = default;
  ClapInstance& operator=(ClapInstance&&) noexcept;
  ~ClapInstance();

  // Activates and starts the plugin; the audio node shares its handle.
  std::expected<host_api::HostedNode, std::string> activate(std::uint32_t sample_rate, std::size_t max_frames,
                                                            std::size_t width,
                                                            std::shared_ptr<param_ring::ParamRing> ring,
                                                            host_api::AliveFlag alive);
  void tick(Clock::time_point now);
  std::vector<host_api::PluginParamInfo> params() const;
  std::optional<std::string> save_state() const;
  void restore_state(std::string_view node_id, std::string_view text);
  // Whether the plugin can embed its editor as an X11 child window.
  bool has_embedded_editor() const;
  // Embeds the plugin's editor into `window` on the main thread and shows it; its final size, or
  // "clap {path}: {step}: {cause}". A GUI created before a later step failed stays created.
  std::expected<editor::Size, std::string> embed_editor(const host_api::EditorWindow& window);
  // Hides and destroys an open editor.
  void destroy_gui();

  const std::string& path() const noexcept { return path_; }
  const std::string& plugin_id() const noexcept { return plugin_id_; }
  bool editor_open() const noexcept { return *editor_open_; }

 private:
  ClapInstance() = default;
  void release();

  std::string path_;
  std::string plugin_id_;
  std::unique_ptr<TavrinHost> host_;  // stable address: the plugin keeps a pointer to its record
  std::shared_ptr<PluginHandle> plugin_;
  std::shared_ptr<TimerState> timers_;
  std::unique_ptr<bool> editor_open_;
  std::uint64_t serial_ = 0;
};

}  // namespace tavrin::audio::plugins::clap_host
