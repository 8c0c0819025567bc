#pragma once

// The shell plugins' permission catalogue, the command access granted to window "main", and the
// command gate that decides each page call against them. Constant data, made once; read from
// any thread without a lock.
//
// A plugin command travels as "plugin:{wire prefix}|{command}", the wire prefix being the plugin
// name less a leading "core:". Names without the prefix are the application's own commands,
// which no permission governs.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::app {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names, snake case
  std::vector<std::string> deny;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Bare identifiers of the same manifest, or (in "core") qualified default sets of others.
  std::vector<std::string> members;
};

struct PluginManifest {
  PermissionSet default_set;
  std::map<std::string, Permission, std::less<>> permissions;  // by identifier
};

using PermissionCatalogue = std::map<std::string, PluginManifest, std::less<>>;  // by plugin name

// The 19 manifests.
const PermissionCatalogue& permission_catalogue();

// "core:window" -> "window"; "store" -> "store".
std::string_view wire_prefix(std::string_view plugin) noexcept;

// Who may call one command: the program's own pages (local) or remote ones, in the windows and
// web views whose labels match the glob patterns.
struct Grant {
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope_id;
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct GlobalScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct ResolvedAccess {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;  // by "plugin:{prefix}|{command}"
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<std::uint64_t, GlobalScope> command_scopes;
  std::map<std::string, GlobalScope, std::less<>> global_scopes;  // by plugin name
  bool app_manifest = false;
};

// Resolves `granted` (qualified permission or set names: "store:default",
// "core:window:allow-close") into command access, every command carrying `grant`. Throws
// std::invalid_argument for a name the catalogue does not hold.
ResolvedAccess resolve_access(const PermissionCatalogue& catalogue, std::span<const std::string_view> granted,
                              const Grant& grant);

// The permissions of window "main", for local pages only.
std::span<const std::string_view> main_window_permissions() noexcept;
// Their resolution against permission_catalogue().
const ResolvedAccess& main_window_access();

// "*" matches any run of characters (none included); everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

// Where a call comes from.
struct Caller {
  std::string_view window;  // the window's label
  bool local = true;        // a page of the program's own origin
};

// Whether the gate lets `command` run for `caller`; the refusal text otherwise. A remote page
// calls nothing; an application command passes to the command handler, which knows its names.
std::expected<void, std::string> gate(const ResolvedAccess& access, std::string_view command, const Caller& caller);

// Whether `url` may be opened by the opener facility: it matches one of the opener's URL scope
// patterns and none of its denied ones.
bool opener_url_allowed(const ResolvedAccess& access, std::string_view url);

}  // namespace tavrin::app
