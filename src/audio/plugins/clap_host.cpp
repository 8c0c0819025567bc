/*
 * Runs CLAP plugins behind a host record whose callbacks find their TavrinHost again through
 * host_data. Creation takes the library's entry from the Bundles cache, fills the record, and only
 * then asks the factory for the plugin, which keeps a pointer to that record. Activation starts
 * the plugin and hands the audio node a share of the same PluginHandle, so the last share to go
 * tears the plugin down. Between those points a periodic tick answers requested callbacks and due
 * timers on the main thread. Parameters, state and the editor are reached by looking up the
 * plugin's extension at each use.
 */
#include "audio/plugins/clap_host.h"

#include "audio/plugins/main_thread.h"
#include "audio/plugins/plugin_node.h"
#include "audio/plugins/text.h"
#include "lib/panic_hook.h"
#include "logs/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#ifndef TAVRIN_SERVICE_BASE_URL
// The guard lets a build supply its own address, which Bundles then offers to plugins as the
// host's url.
#define TAVRIN_SERVICE_BASE_URL ""
#endif

namespace tavrin::audio::plugins::clap_host {

namespace {

// Log target shared by the messages of this file, so that they can be filtered together.
constexpr std::string_view TARGET = "audio::plugins::clap_host";

// Process-wide, and advanced only when a creation succeeds. The serial appears in the creation and
// editor logs, which tells apart two instances made for the same node id.
std::atomic<std::uint64_t> next_serial{0};

// Recovers the host object from the record the plugin passes back. Null for a null record or one
// without host_data; callers that need the host then refuse the request or do nothing.
TavrinHost* host_of(const ::clap_host* host) {
  if (host == nullptr || host->host_data == nullptr) return nullptr;
  return static_cast<TavrinHost*>(host->host_data);
}

// clap.state
void mark_dirty(const ::clap_host*) {}
// The plugin is asked for its state whenever save_state runs, so no dirty flag is kept here.
const clap_host_state HOST_STATE{mark_dirty};

// clap.latency. The node takes the plugin's latency when it is activated, so a change reported
// while deactivated is seen at the next activation. Offered because some plugins report through
// it from their own deactivate without checking that the host has it.
void latency_changed(const ::clap_host*) {}
// These extension tables are namespace constants because get_extension hands out their addresses,
// which a plugin may keep for as long as it lives.
const clap_host_latency HOST_LATENCY{latency_changed};

// clap.timer-support
bool register_timer(const ::clap_host* host, std::uint32_t period_ms, std::uint32_t* timer_id) {
  // Refused once there is no timer list to put it in. The first deadline counts from this call,
  // not from the next tick.
  TavrinHost* h = host_of(host);
  if (h == nullptr || !h->timers) return false;
  const std::uint32_t id = h->timers->add(period_ms, Clock::now());
  // The id goes back through the pointer, and a plugin that passes null still gets its timer.
  if (timer_id) *timer_id = id;
  return true;
}
bool unregister_timer(const ::clap_host* host, std::uint32_t timer_id) {
  TavrinHost* h = host_of(host);
  if (h == nullptr || !h->timers) return false;
  // An id that is not registered changes nothing, and the plugin is still told true.
  h->timers->remove(timer_id);
  return true;
}
const clap_host_timer_support HOST_TIMERS{register_timer, unregister_timer};

// clap.gui. A resize request may come from any thread: the node's window is resized around the
// requested content by the main thread, without the caller waiting; the plugin is not sent
// set_size.
void resize_hints_changed(const ::clap_host*) {}
bool request_resize(const ::clap_host* host, std::uint32_t width, std::uint32_t height) {
  TavrinHost* h = host_of(host);
  if (h == nullptr) return false;
  // A size the editor module does not find usable is acknowledged and dropped, so the window keeps
  // its present size.
  if (!editor::usable(width, height)) return true;
  // The window is looked up by node id, as the host record holds no window. The closure takes its
  // own copy, since it runs after this function has returned.
  const auto window = editor::window_for(h->node_id);
  commands::AppHandle* app = main_thread::app_handle();
  if (window && app) {
    (void)app->run_on_main_thread([window = *window, width, height] {
      (void)editor::fit_to_content(window, {width, height});
    });
  }
  // True means that the request was taken, not that the window has changed: the resize is only
  // queued, and it is skipped when there is no window or no app handle.
  return true;
}
bool request_show(const ::clap_host* host) { return host_of(host) != nullptr; }
bool request_hide(const ::clap_host* host) { return host_of(host) != nullptr; }
void gui_closed(const ::clap_host*, bool) {}
const clap_host_gui HOST_GUI{resize_hints_changed, request_resize, request_show, request_hide, gui_closed};

// Ids are compared as text because the plugin passes its own copy of the string. Anything not
// listed gives null, which tells the plugin that the host lacks that extension.
const void* get_extension(const ::clap_host* host, const char* id) {
  if (host_of(host) == nullptr || id == nullptr) return nullptr;
  if (std::strcmp(id, CLAP_EXT_GUI) == 0) return &HOST_GUI;
  if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &HOST_STATE;
  if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &HOST_TIMERS;
  if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &HOST_LATENCY;
  return nullptr;
}
void request_restart(const ::clap_host* host) {
  if (TavrinHost* h = host_of(host))
    TLOG_WARN_AT(TARGET, "plugin requested a restart; not implemented", logs::field("node_id", h->node_id));
}
void request_process(const ::clap_host*) {}
// May run on the audio thread, so it only sets a flag. The release store pairs with the exchange
// in tick, which makes the plugin's earlier writes visible to on_main_thread.
void request_callback(const ::clap_host* host) {
  if (TavrinHost* h = host_of(host)) h->callback_requested.store(true, std::memory_order_release);
}

struct OutBytes {
  std::vector<std::uint8_t> bytes;
};
// Takes the whole buffer each time and reports its full size, so a plugin never has to resume a
// partial write. Plugins may save in several calls; the pieces are appended in order.
std::int64_t write_bytes(const clap_ostream* stream, const void* buffer, std::uint64_t size) {
  auto* out = static_cast<OutBytes*>(stream->ctx);
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  out->bytes.insert(out->bytes.end(), p, p + size);
  return static_cast<std::int64_t>(size);
}

// A read position over bytes owned by the caller, which must outlive the load. `at` never passes
// the size, because read_bytes advances it only by what was left.
struct InBytes {
  const std::vector<std::uint8_t>* bytes;
  std::size_t at = 0;
};
// Copies as much as remains and returns 0 at the end, which a CLAP stream reads as end of data.
// With 10 bytes stored, reads of 8 return 8, then 2, then 0.
std::int64_t read_bytes(const clap_istream* stream, void* buffer, std::uint64_t size) {
  auto* in = static_cast<InBytes*>(stream->ctx);
  const std::size_t left = in->bytes->size() - in->at;
  // The minimum is taken in 64 bits before narrowing, so a very large request cannot be cut to a
  // small number first.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
  std::memcpy(buffer, in->bytes->data() + in->at, n);
  in->at += n;
  return static_cast<std::int64_t>(n);
}

// For fixed-size name arrays in CLAP structs. The length search stops at the capacity, so an array
// filled to its last byte without a terminator is not read past its end.
std::string c_text(const char* chars, std::size_t capacity) {
  const std::size_t n = ::strnlen(chars, capacity);
  return text::utf8_lossy(std::string_view(chars, n));
}

}  // namespace

Bundles::Bundles() : url(TAVRIN_SERVICE_BASE_URL) {}

// Ids come from a counter and are not reused after a removal, so an old id cannot hit a newer
// timer.
std::uint32_t TimerState::add(std::uint32_t period_ms, Clock::time_point now) {
  const std::uint32_t id = next_id++;
  // Requests of 0 and 10 ms both become 15 ms, while 16 ms stays 16.
  const std::chrono::milliseconds period(period_ms < 16 ? 15 : period_ms);
  timers.push_back(TimerReg{period, now + period, id});
  return id;
}

void TimerState::remove(std::uint32_t id) {
  std::erase_if(timers, [&](const TimerReg& t) { return t.id == id; });
}

// Each timer is returned at most once per call, however late the tick is. With a period of 15 ms
// and a deadline at 15, a call at 50 returns the id once and sets the next deadline to 65, so
// missed periods are not made up in a burst.
std::vector<std::uint32_t> TimerState::due(Clock::time_point now) {
  std::vector<std::uint32_t> ids;
  for (TimerReg& t : timers) {
    if (t.deadline <= now) {
      t.deadline = now + t.period;
      ids.push_back(t.id);
    }
  }
  return ids;
}

// The order is the reverse of activation: stop, deactivate, destroy. The flags skip steps that
// were never reached, so a plugin that activated but failed to start is deactivated without being
// stopped.
PluginHandle::~PluginHandle() {
  if (processing && plugin_->stop_processing) plugin_->stop_processing(plugin_);
  if (active && plugin_->deactivate) plugin_->deactivate(plugin_);
  if (plugin_->destroy) plugin_->destroy(plugin_);
}

std::expected<ClapInstance, std::string> ClapInstance::create(Bundles& bundles, std::string_view node_id,
                                                              std::string_view path, std::string_view plugin_id,
                                                              std::string_view load_path) {
  // The factory receives a C string, which would end at the nul and silently name another plugin.
  // "ga", nul, "in" is refused with position 2.
  if (const auto nul = plugin_id.find('\0'); nul != std::string_view::npos)
    return std::unexpected(fmt::format("nul byte found in provided data at position: {}", nul));
  const std::string id(plugin_id);

  // Filled in step by step, so an early return frees what exists so far. Until plugin_ is set,
  // release has nothing to tear down.
  ClapInstance instance;
  instance.path_ = std::string(path);
  instance.plugin_id_ = id;
  instance.timers_ = std::make_shared<TimerState>();
  instance.editor_open_ = std::make_unique<bool>(false);
  instance.host_ = std::make_unique<TavrinHost>();
  TavrinHost& host = *instance.host_;
  host.node_id = std::string(node_id);
  host.timers = instance.timers_;
  host.editor_open = instance.editor_open_.get();

  // The key of the cache is the path actually loaded, while the error text below names the node's
  // own path.
  const std::string_view library = load_path.empty() ? path : load_path;
  auto found = bundles.entries.find(library);
  if (found == bundles.entries.end()) {
    auto loaded = load_entry(library);
    if (!loaded) return std::unexpected(fmt::format("load {}: {}", path, loaded.error()));
    // The library may have replaced the process's crash handling while it loaded.
    lib::reassert_panic_hook();
    // Only a successful load is stored, so a library that failed is tried again at the next
    // creation. The stored share keeps the library initialised after the instances using it are
    // gone.
    found = bundles.entries.emplace(std::string(library), std::move(*loaded)).first;
  }
  const ClapEntry& entry = *found->second;

  // Filled before create_plugin, because the plugin may call back during creation. The strings are
  // borrowed from `bundles`, which therefore has to outlive the plugin and keep them unchanged.
  host.record = ::clap_host{CLAP_VERSION,
                          &host,
                          bundles.name.c_str(),
                          bundles.vendor.c_str(),
                          bundles.url.c_str(),
                          bundles.version.c_str(),
                          get_extension,
                          request_restart,
                          request_process,
                          request_callback};

  const auto fail = [&](std::string_view why) { return std::unexpected(fmt::format("instantiate {}: {}", id, why)); };
  const auto* factory = static_cast<const clap_plugin_factory*>(entry.factory(CLAP_PLUGIN_FACTORY_ID));
  if (factory == nullptr) return fail("No plugin factory was provided");
  if (factory->create_plugin == nullptr) return fail("Plugin Factory's create_plugin function is null");
  const clap_plugin* plugin = factory->create_plugin(factory, &host.record, id.c_str());
  if (plugin == nullptr) return fail("Specified plugin was not found");
  // A plugin without an init function counts as initialised. One whose init fails is destroyed
  // here, while its host record still exists, as no PluginHandle owns it yet.
  if (plugin->init && !plugin->init(plugin)) {
    if (plugin->destroy) plugin->destroy(plugin);
    return fail("Could not instantiate");
  }
  instance.plugin_ = std::make_shared<PluginHandle>(plugin);
  instance.serial_ = next_serial.fetch_add(1);
  TLOG_DEBUG_AT(TARGET, "clap instance created", logs::field("node_id", host.node_id),
                logs::field("path", instance.path_), logs::field("plugin_id", id),
                logs::field("serial", instance.serial_));
  return instance;
}

// Written out because memberwise assignment would replace host_ before plugin_, freeing the record
// while the old plugin could still call it. Releasing first ends the old plugin with its host in
// place.
ClapInstance& ClapInstance::operator=(ClapInstance&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    plugin_id_ = std::move(other.plugin_id_);
    host_ = std::move(other.host_);
    plugin_ = std::move(other.plugin_);
    timers_ = std::move(other.timers_);
    editor_open_ = std::move(other.editor_open_);
    serial_ = other.serial_;
  }
  return *this;
}

ClapInstance::~ClapInstance() { release(); }

// Does nothing on a moved-from instance, whose plugin_ is null, so both the destructor and the
// move assignment can call it freely.
void ClapInstance::release() {
  if (!plugin_) return;
  // Comes first, while the plugin and its host record both still exist.
  destroy_gui();
  // The last holder stops, deactivates and destroys the plugin; while the audio node still
  // holds it, it stays (the registry never gets here before the node is gone).
  if (plugin_.use_count() > 1) {
    // The plugin outlives this instance and keeps calling its host record: leave it in place.
    (void)host_.release();
    (void)editor_open_.release();
  }
  // Before host_, as the plugin may call its host from deactivate or destroy.
  plugin_.reset();
  timers_.reset();
  host_.reset();
}

// Reads the port layout, activates, starts, and builds the audio node. A failure after the plugin
// has activated leaves `active` set, so PluginHandle's destructor still deactivates it and another
// attempt is refused.
std::expected<host_api::HostedNode, std::string> ClapInstance::activate(std::uint32_t sample_rate,
                                                                        std::size_t max_frames, std::size_t width,
                                                                        std::shared_ptr<param_ring::ParamRing> ring,
                                                                        host_api::AliveFlag alive) {
  const clap_plugin* plugin = plugin_->get();
  std::vector<std::uint32_t> inputs;
  std::vector<std::uint32_t> outputs;
  if (const auto* ports = plugin_->extension<clap_plugin_audio_ports>(CLAP_EXT_AUDIO_PORTS)) {
    for (const bool is_input : {true, false}) {
      auto& list = is_input ? inputs : outputs;
      const std::uint32_t count = ports->count ? ports->count(plugin, is_input) : 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        clap_audio_port_info info{};
        // A port that cannot be described is taken as stereo, so the list keeps one entry per
        // port. A plugin without the extension gets one stereo port each way.
        list.push_back(ports->get && ports->get(plugin, i, is_input, &info) ? info.channel_count : 2);
      }
    }
  } else {
    inputs = {2};
    outputs = {2};
  }
  const auto first = [](const std::vector<std::uint32_t>& list) -> std::size_t { return list.empty() ? 2 : list[0]; };
  // The requested width is used only if the first input and the first output both have it;
  // otherwise the node runs in stereo. For a width of 6, ports of 6 in and 2 out give 2, as does a
  // mono plugin asked for 2.
  const std::size_t effective = first(inputs) == width && first(outputs) == width ? width : 2;

  const auto fail = [&](std::string_view stage, std::string_view why) {
    return std::unexpected(fmt::format("{} {}: {}", stage, plugin_id_, why));
  };
  // A use count above one means that an audio node already shares the handle.
  if (plugin_->active || plugin_.use_count() > 1) return fail("activate", "Plugin was already activated");
  if (plugin->activate == nullptr) return fail("activate", "Plugin's activate function is null");
  // The plugin is promised blocks of 1 to max_frames frames.
  if (!plugin->activate(plugin, static_cast<double>(sample_rate), 1, static_cast<std::uint32_t>(max_frames)))
    return fail("activate", "Unable to activate");
  plugin_->active = true;
  if (plugin->start_processing) {
    if (!plugin->start_processing(plugin)) return fail("start", "Failed to start plugin processing");
    plugin_->processing = true;
  }
  // Read after activation, since a plugin may settle its latency only once it knows the sample
  // rate and block size.
  const auto* latency_ext = plugin_->extension<clap_plugin_latency>(CLAP_EXT_LATENCY);
  const std::uint32_t latency = latency_ext && latency_ext->get ? latency_ext->get(plugin) : 0;
  auto node = std::make_unique<node::PluginNode>(plugin_, std::move(inputs), std::move(outputs), max_frames,
                                                 std::move(ring), std::move(alive), effective, latency);
  return host_api::HostedNode(host_api::HostedNode::Kind::Clap, std::move(node));
}

// One main-thread pass for this plugin: first the requested callback, then the due timers.
void ClapInstance::tick(Clock::time_point now) {
  const clap_plugin* plugin = plugin_->get();
  // The flag is cleared before the call, so a request made from inside on_main_thread stays set
  // and is answered at the next tick. Several requests between two ticks give one call.
  if (host_->callback_requested.exchange(false, std::memory_order_acq_rel) && plugin->on_main_thread)
    plugin->on_main_thread(plugin);
  // Collected first: the plugin may change its timers from on_timer.
  const std::vector<std::uint32_t> due = timers_->due(now);
  if (due.empty()) return;
  const auto* timer = plugin_->extension<clap_plugin_timer_support>(CLAP_EXT_TIMER_SUPPORT);
  if (timer == nullptr || timer->on_timer == nullptr) return;
  for (const std::uint32_t id : due) timer->on_timer(plugin, id);
}

// Builds the list afresh with current values. It is empty when the plugin cannot enumerate its
// parameters.
std::vector<host_api::PluginParamInfo> ClapInstance::params() const {
  std::vector<host_api::PluginParamInfo> list;
  const clap_plugin* plugin = plugin_->get();
  const auto* params = plugin_->extension<clap_plugin_params>(CLAP_EXT_PARAMS);
  if (params == nullptr || params->count == nullptr || params->get_info == nullptr) return list;
  const std::uint32_t count = params->count(plugin);
  for (std::uint32_t i = 0; i < count; ++i) {
    clap_param_info info{};
    // Goes by index, not by parameter id. A hidden or unreadable parameter is left out without
    // ending the list.
    if (!params->get_info(plugin, i, &info) || (info.flags & CLAP_PARAM_IS_HIDDEN) != 0) continue;
    double value = info.default_value;
    // The default is put back after a failed read, because the plugin may have written to `value`
    // before reporting failure.
    if (params->get_value == nullptr || !params->get_value(plugin, info.id, &value)) value = info.default_value;
    list.push_back(host_api::PluginParamInfo{info.id, c_text(info.name, sizeof info.name), info.min_value,
                                             info.max_value, info.default_value, value,
                                             (info.flags & CLAP_PARAM_IS_STEPPED) != 0,
                                             (info.flags & CLAP_PARAM_IS_READONLY) != 0});
  }
  return list;
}

// No value means that the plugin cannot save or failed to, which stays distinct from a plugin that
// saved zero bytes. The plugin id is encoded along with the bytes.
std::optional<std::string> ClapInstance::save_state() const {
  const clap_plugin* plugin = plugin_->get();
  const auto* state = plugin_->extension<clap_plugin_state>(CLAP_EXT_STATE);
  if (state == nullptr || state->save == nullptr) return std::nullopt;
  OutBytes out;
  const clap_ostream stream{&out, write_bytes};
  if (!state->save(plugin, &stream)) return std::nullopt;
  return host_api::encode_state(plugin_id_, out.bytes);
}

// Text that does not decode for this plugin leaves it as it is. A failed load is logged and not
// returned, so the instance goes on being used.
void ClapInstance::restore_state(std::string_view node_id, std::string_view text) {
  const auto bytes = host_api::decode_state(node_id, plugin_id_, text);
  if (!bytes) return;
  const clap_plugin* plugin = plugin_->get();
  const auto* state = plugin_->extension<clap_plugin_state>(CLAP_EXT_STATE);
  if (state == nullptr) return;
  InBytes in{&*bytes};
  const clap_istream stream{&in, read_bytes};
  try {
    if (state->load == nullptr || !state->load(plugin, &stream)) {
      TLOG_ERROR_AT(TARGET, "plugin state load failed", logs::field("plugin_id", plugin_id_),
                    logs::field("err", std::string("Failed to load plugin state")));
    }
  } catch (...) {
    TLOG_ERROR_AT(TARGET, "plugin state load panicked; keeping defaults", logs::field("plugin_id", plugin_id_));
  }
}

bool ClapInstance::has_embedded_editor() const {
  const auto* gui = plugin_->extension<clap_plugin_gui>(CLAP_EXT_GUI);
  return gui != nullptr && gui->is_api_supported != nullptr &&
         gui->is_api_supported(plugin_->get(), CLAP_WINDOW_API_X11, false);
}

// The GUI calls are order-dependent: create, scale, parent, size, show. The size is settled in two
// rounds, because some plugins report a real one only after they are shown.
std::expected<editor::Size, std::string> ClapInstance::embed_editor(const host_api::EditorWindow& window) {
  const auto fail = [&](std::string_view step, std::string_view cause) {
    return std::unexpected(fmt::format("clap {}: {}: {}", path_, step, cause));
  };
  TLOG_DEBUG_AT(TARGET, "clap editor binding to instance", logs::field("node_id", host_->node_id),
                logs::field("path", path_), logs::field("serial", serial_));
  const clap_plugin* plugin = plugin_->get();
  const auto* gui = plugin_->extension<clap_plugin_gui>(CLAP_EXT_GUI);
  if (gui == nullptr) return fail("gui extension", "plugin does not implement it");
  if (gui->is_api_supported == nullptr || !gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false))
    return fail("is_api_supported", "plugin does not support an embedded GUI");
  // The flag is set as soon as create succeeds, so a retry after a later failure reuses that GUI
  // and destroy_gui knows that there is one to destroy.
  if (!*editor_open_) {
    TLOG_DEBUG_AT(TARGET, "clap gui create", logs::field("node_id", host_->node_id));
    if (gui->create == nullptr || !gui->create(plugin, CLAP_WINDOW_API_X11, false))
      return fail("gui create", "Failed to create the plugin GUI");
    *editor_open_ = true;
  }
  if (gui->set_scale) (void)gui->set_scale(plugin, window.scale_factor());
  const auto native = window.native();
  if (!native) return fail("window handle", native.error());
  using Kind = commands::NativeWindow::Kind;
  clap_window parent{};
  switch (native->kind) {
    case Kind::Xlib:
      parent.api = CLAP_WINDOW_API_X11;
      parent.x11 = static_cast<unsigned long>(native->id);
      break;
    case Kind::Win32:
      parent.api = CLAP_WINDOW_API_WIN32;
      parent.win32 = reinterpret_cast<void*>(static_cast<std::uintptr_t>(native->id));
      break;
    case Kind::AppKit:
      parent.api = CLAP_WINDOW_API_COCOA;
      parent.cocoa = reinterpret_cast<void*>(static_cast<std::uintptr_t>(native->id));
      break;
    default: return fail("window handle", "unsupported handle for this platform");
  }
  if (gui->set_parent == nullptr || !gui->set_parent(plugin, &parent))
    return fail("set_parent", "Failed to set the plugin GUI's parent window");
  const auto reported = [&]() -> std::optional<editor::Size> {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (gui->get_size == nullptr || !gui->get_size(plugin, &width, &height)) return std::nullopt;
    return editor::Size{width, height};
  };
  // A plugin that reports no size is offered the fallback, so it has a workable one before it is
  // shown.
  const editor::Size hint = editor::usable_or_fallback(reported().value_or(editor::FALLBACK_SIZE));
  if (gui->set_size) (void)gui->set_size(plugin, hint.first, hint.second);
  TLOG_DEBUG_AT(TARGET, "clap gui show", logs::field("node_id", host_->node_id), logs::field("path", path_),
                logs::field("width", hint.first), logs::field("height", hint.second));
  if (gui->show == nullptr || !gui->show(plugin)) {
    TLOG_WARN_AT(TARGET, "plugin refused gui show; view stays parented", logs::field("node_id", host_->node_id),
                 logs::field("path", path_), logs::field("error", std::string("Failed to show the plugin GUI")));
  }
  editor::Size final_size = editor::FALLBACK_SIZE;
  // After show, a reported size is taken only from 400 by 300 up. A report of 380 by 500 is too
  // narrow and gives the fallback size instead.
  if (const auto after = reported();
      after && editor::usable(after->first, after->second) && after->first >= 400 && after->second >= 300)
    final_size = *after;
  // The plugin hears the size that is returned, so its view and the caller's window agree.
  if (gui->set_size) (void)gui->set_size(plugin, final_size.first, final_size.second);
  return final_size;
}

void ClapInstance::destroy_gui() {
  // The null check covers a moved-from instance. A second call finds the flag false and returns,
  // so the plugin's destroy runs once per created GUI.
  if (!editor_open_ || !*editor_open_) return;
  if (const auto* gui = plugin_->extension<clap_plugin_gui>(CLAP_EXT_GUI)) {
    if (gui->hide) gui->hide(plugin_->get());
    if (gui->destroy) gui->destroy(plugin_->get());
  }
  *editor_open_ = false;
}

}  // namespace tavrin::audio::plugins::clap_host
