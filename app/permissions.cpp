/*
 * Decides which plugin commands a window may call and which addresses the opener may open. Static
 * tables are expanded into a catalogue of allow- and deny- permissions per plugin; a list of
 * permission names is then resolved against it into maps from full command name to grants, plus
 * scopes per plugin. At call time the gate only consults those maps. Names that cannot be resolved
 * throw while the access is being built, whereas a plugin command that nothing grants is refused
 * with a message.
 */
#include "app/permissions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <stdexcept>

namespace tavrin::app {

namespace {

// One plugin as written in the table below. An initializer_list is only a view of its elements, so
// entries have to be written in place inside the static PLUGINS array; copying one does not copy
// the elements.
struct PluginData {
  std::string_view name;
  std::initializer_list<std::string_view> commands;  // each gives an allow- and a deny- permission
  // A bare member belongs to the same plugin; one with a colon names another plugin's permission,
  // as in "core:path:default".
  std::initializer_list<std::string_view> default_members;
};

// Commands in ascending order; default set members in their stored order.
const std::array<PluginData, 19> PLUGINS = {{
    {"autostart", {"disable", "enable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}},
    {"core",
     {},
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
      "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "corvane_version", "default_window_icon", "fetch_data_store_identifiers",
      "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
      "set_dock_visibility", "supports_multiple_windows", "version"},
     {"allow-version", "allow-name", "allow-corvane-version", "allow-identifier", "allow-bundle-type",
      "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
    {"core:event", {"emit", "emit_to", "listen", "unlisten"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"},
     {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at", "allow-items",
      "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu",
      "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp", "allow-is-checked",
      "allow-set-checked", "allow-set-icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
      "allow-basename", "allow-is-absolute"}},
    {"core:resources", {"close"}, {"allow-close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
      "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
      "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
      "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_position", "webview_show", "webview_size"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
    {"core:window",
     {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
      "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
      "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
      "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
      "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
      "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
      "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
      "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
      "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
      "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
      "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
      "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
     {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
      "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
      "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable",
      "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
      "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position",
      "allow-theme", "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
      "allow-internal-toggle-maximize"}},
    {"dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"}},
    {"global-shortcut", {"is_registered", "register", "register_all", "unregister", "unregister_all"}, {}},
    {"opener", {"open_path", "open_url", "reveal_item_in_dir"},
     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
    {"os", {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"},
     {"allow-arch", "allow-exe-extension", "allow-family", "allow-locale", "allow-os-type", "allow-platform",
      "allow-version"}},
    {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
      "set", "values"},
     {"allow-load", "allow-get-store", "allow-set", "allow-get", "allow-has", "allow-delete", "allow-clear",
      "allow-reset", "allow-keys", "allow-values", "allow-entries", "allow-length", "allow-reload", "allow-save"}},
    {"updater", {"check", "download", "download_and_install", "install"},
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
    {"window-state", {"filename", "restore_state", "save_window_state"},
     {"allow-filename", "allow-restore-state", "allow-save-window-state"}},
}};

// Each pattern becomes a {"url": pattern} entry in the scope of "allow-default-urls". A star also
// runs across "/" and may match nothing, so "tel:*" covers whatever begins with "tel:".
constexpr std::array<std::string_view, 4> OPENER_DEFAULT_URLS = {"mailto:*", "tel:*", "http://*", "https://*"};

// What window "main" is granted. Repeating a member of a default set, like "dialog:allow-save",
// just records a second grant. "os:allow-hostname" is listed because the default set of "os"
// leaves it out. Keep the count in step: a size above the number of names would leave empty ones,
// on which split_name throws.
constexpr std::array<std::string_view, 21> MAIN_WINDOW_PERMISSIONS = {
    "core:default",
    "core:window:allow-start-dragging",
    "core:window:allow-minimize",
    "core:window:allow-toggle-maximize",
    "core:window:allow-close",
    "opener:default",
    "store:default",
    "dialog:default",
    "dialog:allow-save",
    "updater:default",
    "process:default",
    "process:allow-restart",
    "autostart:default",
    "os:default",
    "os:allow-hostname",
    "os:allow-arch",
    "os:allow-platform",
    "os:allow-version",
    "global-shortcut:allow-register",
    "global-shortcut:allow-unregister",
    "global-shortcut:allow-is-registered",
};

// Gives the form used in identifiers: "is_enabled" becomes "is-enabled", hence "allow-is-enabled".
// The commands stored in a permission keep their underscores, because the lookup keys are made
// from them.
std::string kebab(std::string_view command) {
  std::string text(command);
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

void add(PluginManifest& manifest, Permission permission) {
  std::string id = permission.identifier;
  manifest.permissions.emplace(std::move(id), std::move(permission));
}

// Expands PLUGINS. Each command yields a pair: "emit_to" becomes "allow-emit-to", which lists
// "emit_to" as allowed, and "deny-emit-to", which lists it as denied. Default sets are copied
// unchecked; a wrong member shows when a grant follows it.
PermissionCatalogue make_catalogue() {
  PermissionCatalogue catalogue;
  for (const PluginData& plugin : PLUGINS) {
    PluginManifest manifest;
    manifest.default_set.identifier = "default";
    manifest.default_set.members.assign(plugin.default_members.begin(), plugin.default_members.end());
    for (std::string_view command : plugin.commands) {
      add(manifest, {"allow-" + kebab(command), {std::string(command)}, {}, std::nullopt, std::nullopt});
      add(manifest, {"deny-" + kebab(command), {}, {std::string(command)}, std::nullopt, std::nullopt});
    }
    // No separate commands stand behind these two names; both map to "message". Granting
    // "allow-ask" therefore opens "message" as a whole, and "deny-ask" closes it in the same way.
    if (plugin.name == "dialog") {
      for (std::string_view alias : {"ask", "confirm"}) {
        add(manifest, {fmt::format("allow-{}", alias), {"message"}, {}, std::nullopt, std::nullopt});
        add(manifest, {fmt::format("deny-{}", alias), {}, {"message"}, std::nullopt, std::nullopt});
      }
    }
    // This permission lists no command: it adds address patterns to the plugin's scope and opens
    // nothing by itself.
    if (plugin.name == "opener") {
      std::vector<nlohmann::json> urls;
      for (std::string_view url : OPENER_DEFAULT_URLS) urls.push_back(nlohmann::json{{"url", url}});
      add(manifest, {"allow-default-urls", {}, {}, std::move(urls), std::nullopt});
    }
    catalogue.emplace(std::string(plugin.name), std::move(manifest));
  }
  return catalogue;
}

// "core:window:allow-close" -> {"core:window", "allow-close"}: the identifier follows the last colon.
std::pair<std::string_view, std::string_view> split_name(std::string_view qualified) {
  // Plugin names can contain a colon themselves, so the search runs from the end. Both results are
  // views into `qualified` and share its lifetime.
  const std::size_t colon = qualified.rfind(':');
  if (colon == std::string_view::npos) throw std::invalid_argument(fmt::format("unqualified permission {}", qualified));
  return {qualified.substr(0, colon), qualified.substr(colon + 1)};
}

// Records one permission in `access`, following default sets recursively. "core:default" leads to
// "core:path:default", that to the bare "allow-join", which ends as `grant` under
// "plugin:path|join". The recursion ends because only the set of "core" names other plugins and
// their sets hold bare names; a set leading back to itself would recurse without end.
void grant_permission(const PermissionCatalogue& catalogue, std::string_view plugin, std::string_view identifier,
                      const Grant& grant, ResolvedAccess& access) {
  const auto manifest = catalogue.find(plugin);
  if (manifest == catalogue.end()) throw std::invalid_argument(fmt::format("unknown plugin {}", plugin));
  if (identifier == "default") {
    for (const std::string& member : manifest->second.default_set.members) {
      if (member.find(':') == std::string::npos) {
        grant_permission(catalogue, plugin, member, grant, access);
      } else {
        const auto [other, id] = split_name(member);
        grant_permission(catalogue, other, id, grant, access);
      }
    }
    return;
  }
  // A misspelt name stops the whole resolution here instead of quietly granting less.
  const auto permission = manifest->second.permissions.find(identifier);
  if (permission == manifest->second.permissions.end()) {
    throw std::invalid_argument(fmt::format("unknown permission {}:{}", plugin, identifier));
  }
  const std::string_view prefix = wire_prefix(plugin);
  // The key has to equal the command text that gate() receives, hence the shortened prefix:
  // "core:window" with "close" is stored under "plugin:window|close". Grants pile up in the list,
  // and one that fits is enough.
  for (const std::string& command : permission->second.allow) {
    access.allowed[fmt::format("plugin:{}|{}", prefix, command)].push_back(grant);
  }
  for (const std::string& command : permission->second.deny) {
    access.denied[fmt::format("plugin:{}|{}", prefix, command)].push_back(grant);
  }
  // Tested first because operator[] would create an empty scope for plugins that have none. Scopes
  // are kept under the full plugin name and without the grant, so they hold for the plugin as a
  // whole.
  if (permission->second.scope_allow || permission->second.scope_deny) {
    GlobalScope& scope = access.global_scopes[std::string(plugin)];
    if (const auto& allow = permission->second.scope_allow) scope.allow.insert(scope.allow.end(), allow->begin(), allow->end());
    if (const auto& deny = permission->second.scope_deny) scope.deny.insert(scope.deny.end(), deny->begin(), deny->end());
  }
}

bool grant_matches(const Grant& grant, const Caller& caller) {
  if (grant.local != caller.local) return false;
  return std::any_of(grant.windows.begin(), grant.windows.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, caller.window); });
}

bool any_grant_matches(const std::map<std::string, std::vector<Grant>, std::less<>>& grants, std::string_view command,
                       const Caller& caller) {
  const auto it = grants.find(command);
  if (it == grants.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const Grant& g) { return grant_matches(g, caller); });
}

bool scope_url_matches(const std::vector<nlohmann::json>& entries, std::string_view url) {
  return std::any_of(entries.begin(), entries.end(), [&](const nlohmann::json& entry) {
    const auto it = entry.find("url");
    // An entry without a text under "url" is skipped, not treated as an error, and so can neither
    // allow nor deny an address.
    return it != entry.end() && it->is_string() && glob_match(it->get_ref<const std::string&>(), url);
  });
}

}  // namespace

const PermissionCatalogue& permission_catalogue() {
  // Built on the first call; initialising a local static is thread-safe, and the address stays the
  // same, so contexts can keep a pointer to it.
  static const PermissionCatalogue catalogue = make_catalogue();
  return catalogue;
}

// Turns "core:window" into "window"; "store" and the plain "core" come back unchanged. Two plugins
// must not shorten to the same prefix, or their commands would share keys.
std::string_view wire_prefix(std::string_view plugin) noexcept {
  constexpr std::string_view core = "core:";
  return plugin.starts_with(core) ? plugin.substr(core.size()) : plugin;
}

ResolvedAccess resolve_access(const PermissionCatalogue& catalogue, std::span<const std::string_view> granted,
                              const Grant& grant) {
  ResolvedAccess access;
  for (std::string_view name : granted) {
    const auto [plugin, identifier] = split_name(name);
    grant_permission(catalogue, plugin, identifier, grant, access);
  }
  return access;
}

std::span<const std::string_view> main_window_permissions() noexcept {
  return MAIN_WINDOW_PERMISSIONS;
}

const ResolvedAccess& main_window_access() {
  // Fits a local caller in window "main", the label set in main_window_definition(). If a name
  // fails to resolve, the exception reaches the caller and the next call tries again.
  static const ResolvedAccess access =
      resolve_access(permission_catalogue(), main_window_permissions(), Grant{true, {"main"}, {}, std::nullopt});
  return access;
}

// Matches the whole text; only "*" is special, standing for any run of bytes, and other bytes must
// be equal, case included. With "*ab" against "aab" the first try fails at the second "a", so the
// star takes in one more byte and the match succeeds from there.
bool glob_match(std::string_view pattern, std::string_view text) noexcept {
  // Iterative match with one backtrack point: linear in practice, no recursion on hostile input.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Give the most recent star one more byte and retry. Earlier stars need no second look:
      // their shortest match leaves the most text for what follows.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so whatever is left of the pattern after its stars means a mismatch.
  return p == pattern.size();
}

// The order of the checks is the rule. A caller that is not local is refused whatever the command;
// commands without the "plugin:" prefix then pass; for the rest a fitting denial outweighs any
// allowance. So "plugin:window|close" from "main" passes, while "plugin:window|hide" does not, as
// nothing grants it.
std::expected<void, std::string> gate(const ResolvedAccess& access, std::string_view command, const Caller& caller) {
  if (!caller.local) return std::unexpected(fmt::format("Command {} not allowed: the page is not the application's own", command));
  if (!command.starts_with("plugin:")) return {};
  if (any_grant_matches(access.denied, command, caller) || !any_grant_matches(access.allowed, command, caller)) {
    return std::unexpected(fmt::format("Command {} not allowed in window {}", command, caller.window));
  }
  return {};
}

// Checks only the address; whether the window may call the command is the gate's matter. No scope
// means refusal, and a deny match outweighs an allow match. With the main window's access
// "tel:123" passes and a "file:" address does not.
bool opener_url_allowed(const ResolvedAccess& access, std::string_view url) {
  const auto scope = access.global_scopes.find("opener");
  if (scope == access.global_scopes.end()) return false;
  return scope_url_matches(scope->second.allow, url) && !scope_url_matches(scope->second.deny, url);
}

}  // namespace tavrin::app
