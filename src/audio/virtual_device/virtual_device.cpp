#include "audio/virtual_device/virtual_device.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "audio/pw/calls.h"
#include "audio/pw/handles.h"
#include "audio/pw_enum/pw_enum.h"
#include "json/escape.h"

namespace tavrin::audio::virtual_device {

nlohmann::ordered_json to_json(const VirtualDriverStatus& status) {
  return {{"installed", status.installed},
          {"installedVersion",
           status.installed_version ? nlohmann::ordered_json(*status.installed_version) : nlohmann::ordered_json()},
          {"currentVersion", status.current_version},
          {"needsUpdate", status.needs_update}};
}

}  // namespace tavrin::audio::virtual_device

namespace tavrin::audio::virtual_device::linux_os {

namespace {

constexpr std::string_view SINK_CLASS = "Audio/Sink";
constexpr std::uint32_t MAX_POSITIONS = 256;
constexpr std::size_t MAX_ID_LENGTH = 64;

// Two applies at once would each remove the other's fresh sinks or create them twice.
std::mutex apply_lock;

// PipeWire properties, released with the handle.
struct PropertiesDeleter {
  void operator()(pw_properties* p) const noexcept { pw_properties_free(p); }
};
using Properties = std::unique_ptr<pw_properties, PropertiesDeleter>;

// The cause PipeWire's layer reported, without its "pipewire: " prefix.
std::string cause_of(const error::AppError& e) {
  constexpr std::string_view prefix = "pipewire: ";
  std::string text = e.text();
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// Waits until the server has handled everything sent before, within the layer's time limit.
std::expected<void, std::string> roundtrip(pw::Connection& connection) {
  auto done = pw::round_trip(connection);
  if (!done) return std::unexpected(fmt::format("pipewire sync: {}", cause_of(done.error())));
  return {};
}

std::expected<void, std::string> create_sink(const VirtualDeviceConfig& device) {
  const std::string description = clean_label(device.name);
  const std::string position = positions(device.channels);
  const std::string node_name = fmt::format("{}{}", NODE_PREFIX, device.id);

  auto loop = pw::new_main_loop();
  if (!loop) return std::unexpected(fmt::format("pipewire mainloop: {}", loop.error()));
  auto context = pw::new_context(*loop);
  if (!context) return std::unexpected(fmt::format("pipewire context: {}", context.error()));
  auto core = pw::connect_context(*context);
  if (!core) return std::unexpected(fmt::format("pipewire connect: {}", core.error()));
  pw::Connection connection{std::move(*loop), std::move(*context), std::move(*core)};

  Properties props(pw_properties_new("factory.name", "support.null-audio-sink", "media.class", "Audio/Sink",
                                     "object.linger", "1", "node.name", node_name.c_str(), "node.description",
                                     description.c_str(), "audio.position", position.c_str(), nullptr));
  if (!props) return std::unexpected(fmt::format("create null sink: {}", pw::errno_text(errno)));
  pw::Proxy node(pw::calls::core_create_object(connection.core.get(), "adapter", PW_TYPE_INTERFACE_Node,
                                               PW_VERSION_NODE, &props->dict));
  if (!node) return std::unexpected(fmt::format("create null sink: {}", pw::errno_text(errno)));
  // The server answers a refused creation with an error on the new object, not on the core.
  std::optional<std::string> refused;
  static const pw_proxy_events events = [] {
    pw_proxy_events e{};
    e.version = PW_VERSION_PROXY_EVENTS;
    e.error = [](void* data, int, int res, const char* message) {
      auto* out = static_cast<std::optional<std::string>*>(data);
      if (!out->has_value()) *out = message != nullptr && *message != '\0' ? message : pw::errno_text(res);
    };
    return e;
  }();
  pw::Hook listener;
  pw_proxy_add_listener(node.get(), listener.get(), &events, &refused);
  if (auto synced = roundtrip(connection); !synced) return synced;
  if (refused) return std::unexpected(fmt::format("create null sink: {}", *refused));
  return {};
  // The hook, then the proxy go first; the node lingers in the server.
}

void remove_fragment() {
  if (const auto path = conf_path()) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return std::unexpected(fmt::format("write conf: {}", std::system_category().message(errno)));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int write_errno = errno;
  if (std::fclose(file) != 0 || !written) {
    return std::unexpected(
        fmt::format("write conf: {}", std::system_category().message(written ? errno : write_errno)));
  }
  return {};
}

std::string id_failure(std::string_view id) {
  return fmt::format("invalid device id: {}", tavrin::json::quoted_escaped(id));
}

}  // namespace

std::optional<std::filesystem::path> conf_path() {
  std::filesystem::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "pipewire" / "pipewire.conf.d" / "50-tavrin-sinks.conf";
}

std::string positions(std::uint32_t channels) {
  const std::uint32_t n = channels == 0 ? 1 : std::min(channels, MAX_POSITIONS);
  if (n == 1) return "MONO";
  if (n == 2) return "FL FR";
  std::string out;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("AUX{}", i);
  }
  return out;
}

std::string clean_label(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\'' || c == '\\' || byte < 0x20 || byte == 0x7F) continue;
    out += c;
  }
  return out;
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_ID_LENGTH) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string conf_text(const std::vector<VirtualDeviceConfig>& devices) {
  std::string out = "# Auto-generated by Tavrin. Do not edit.\n\ncontext.objects = [\n";
  for (const auto& device : devices) {
    out += "  {\n";
    out += "    factory = adapter\n";
    out += "    args = {\n";
    out += "      factory.name     = support.null-audio-sink\n";
    out += fmt::format("      node.name        = \"{}.{}\"\n", "tavrin", device.id);
    out += fmt::format("      node.description = \"{}\"\n", clean_label(device.name));
    out += "      media.class      = Audio/Sink\n";
    out += fmt::format("      audio.position   = [ {} ]\n", positions(device.channels));
    out += "      object.linger    = true\n";
    out += "    }\n";
    out += "  }\n";
  }
  out += "]\n";
  return out;
}

void unload_runtime_sinks() {
  const auto sinks = pw_enum::nodes_by_class(SINK_CLASS);
  if (!sinks) return;
  std::vector<std::uint32_t> ours;
  for (const auto& node : *sinks) {
    if (node.name.starts_with(NODE_PREFIX)) ours.push_back(node.id);
  }
  if (ours.empty()) return;
  auto connection = pw::connect();
  if (!connection) return;
  const auto registry = pw::get_registry(*connection);
  if (!registry) return;
  for (const std::uint32_t id : ours) {
    if (pw::calls::registry_destroy(registry->get(), id) < 0) return;
  }
  (void)roundtrip(*connection);
}

std::expected<void, std::string> apply_virtual_devices(const std::vector<VirtualDeviceConfig>& devices) {
  std::set<std::string_view> ids;
  for (const auto& device : devices) {
    if (!valid_id(device.id)) return std::unexpected(id_failure(device.id));
    // One node name for two sinks: the server would make both, and neither could be told apart.
    if (!ids.insert(device.id).second) {
      return std::unexpected(fmt::format("duplicate device id: {}", tavrin::json::quoted_escaped(device.id)));
    }
  }
  const std::lock_guard lock(apply_lock);
  unload_runtime_sinks();
  const auto path = conf_path();
  if (!path) return std::unexpected(std::string("no config directory"));
  if (devices.empty()) {
    remove_fragment();
    return {};
  }

  std::error_code failed;
  std::filesystem::create_directories(path->parent_path(), failed);
  if (failed) return std::unexpected(fmt::format("create conf dir: {}", failed.message()));
  if (auto written = write_file(*path, conf_text(devices)); !written) return written;

  for (const auto& device : devices) {
    if (auto created = create_sink(device); !created) return created;
  }
  return {};
}

VirtualDriverStatus status() {
  VirtualDriverStatus out;
  out.installed = pw_enum::nodes_by_class(SINK_CLASS).has_value();
  return out;
}

void uninstall() {
  const std::lock_guard lock(apply_lock);
  unload_runtime_sinks();
  remove_fragment();
}

}  // namespace tavrin::audio::virtual_device::linux_os
