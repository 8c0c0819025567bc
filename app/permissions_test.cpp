/*
 * Pins the permission catalogue, the access resolved for window "main" and the gate's decisions to
 * exact figures, so an edit to a manifest or to the granted list shows up as a failed count. The
 * tests follow the path of a grant: manifests are read first, then names are resolved into command
 * and scope tables, and finally the gate and the URL check are asked about single calls. The
 * catalogue and the main window's access are shared constant data that the tests only read. Cases
 * that need other grants resolve their own small list against the same catalogue.
 */
#include "app/permissions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace tavrin::app {
namespace {

TEST(PermissionCatalogue, ManifestsPermissionsAndDefaultSets) {
  const PermissionCatalogue& catalogue = permission_catalogue();
  ASSERT_EQ(catalogue.size(), 19u);
  std::size_t permissions = 0, members = 0;
  for (const auto& [name, manifest] : catalogue) {
    permissions += manifest.permissions.size();
    members += manifest.default_set.members.size();
    EXPECT_EQ(manifest.default_set.identifier, "default");
    EXPECT_EQ(manifest.default_set.description, "");
    // The map key and the identifier inside the entry are stored separately, so nothing but this
    // check holds them together.
    for (const auto& [id, permission] : manifest.permissions) EXPECT_EQ(id, permission.identifier);
  }
  EXPECT_EQ(permissions, 421u);
  EXPECT_EQ(members, 140u);
  // The map is ordered by name, so its two ends show the alphabetically first and last plugins.
  EXPECT_EQ(catalogue.begin()->first, "autostart");
  EXPECT_EQ(catalogue.rbegin()->first, "window-state");

  // "core" has no permissions of its own, because its default set only names other plugins'
  // default sets. The odd 7 of "opener" fits a permission without a deny twin, checked at the end
  // of this test.
  const std::vector<std::pair<std::string, std::size_t>> sizes = {
      {"core", 0}, {"core:window", 156}, {"dialog", 10}, {"opener", 7}, {"global-shortcut", 10}, {"store", 28}};
  for (const auto& [name, size] : sizes) EXPECT_EQ(catalogue.at(name).permissions.size(), size) << name;
  EXPECT_TRUE(catalogue.at("global-shortcut").default_set.members.empty());
  EXPECT_EQ(catalogue.at("core:app").default_set.members.front(), "allow-version");

  const PluginManifest& window = catalogue.at("core:window");
  EXPECT_EQ(window.permissions.at("allow-set-always-on-top").allow, std::vector<std::string>{"set_always_on_top"});
  EXPECT_EQ(window.permissions.at("deny-set-always-on-top").deny, std::vector<std::string>{"set_always_on_top"});
  const PluginManifest& dialog = catalogue.at("dialog");
  // Three permissions lead to the one command "message", so granting any of them opens the command
  // for all three, and denying any of them closes it for all three.
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(dialog.permissions.at(id).allow, std::vector<std::string>{"message"}) << id;
  }
  for (const char* id : {"deny-ask", "deny-confirm", "deny-message"}) {
    EXPECT_EQ(dialog.permissions.at(id).deny, std::vector<std::string>{"message"}) << id;
  }
  // A permission may carry only a scope: this one names no command and adds URL patterns instead.
  const Permission& urls = catalogue.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allow.empty());
  EXPECT_TRUE(urls.deny.empty());
  // Must stop the test on failure, since the next check dereferences the optional.
  ASSERT_TRUE(urls.scope_allow);
  // Each inner pair of braces becomes a JSON object, as the library reads a list of string-keyed
  // pairs that way: {{"url", "tel:*"}} is {"url": "tel:*"}.
  EXPECT_EQ(*urls.scope_allow, (std::vector<nlohmann::json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}},
                                                             {{"url", "http://*"}}, {{"url", "https://*"}}}));
  // An absent scope is an empty optional, which is distinct from a present but empty list.
  EXPECT_FALSE(urls.scope_deny);
  EXPECT_FALSE(catalogue.at("opener").permissions.contains("deny-default-urls"));
}

TEST(PermissionCatalogue, SetsStandForTheirMembers) {
  const Grant main{true, {"main"}, {}, std::nullopt};
  // Set members that are themselves sets have to be expanded in turn: "core:default" leads to the
  // default sets of other plugins, and those to commands.
  const std::array<std::string_view, 1> core = {"core:default"};
  EXPECT_EQ(resolve_access(permission_catalogue(), core, main).allowed.size(), 92u);
  // A known set without members resolves to nothing and does not throw, unlike the unknown name at
  // the end.
  const std::array<std::string_view, 1> shortcuts = {"global-shortcut:default"};
  EXPECT_TRUE(resolve_access(permission_catalogue(), shortcuts, main).allowed.empty());
  const std::array<std::string_view, 1> urls = {"opener:allow-default-urls"};
  // With no command to attach to, the four patterns land in the global scope, keyed by the
  // plugin's name.
  const ResolvedAccess only_urls = resolve_access(permission_catalogue(), urls, main);
  EXPECT_TRUE(only_urls.allowed.empty());
  EXPECT_EQ(only_urls.global_scopes.at("opener").allow.size(), 4u);
  const std::array<std::string_view, 1> unknown = {"core:window:allow-fly"};
  EXPECT_THROW(resolve_access(permission_catalogue(), unknown, main), std::invalid_argument);
}

TEST(MainWindowAccess, ResolvesToTheAllowedCommands) {
  const ResolvedAccess& access = main_window_access();
  // Counts distinct commands, not grants: with the five doubled ones below, the 135 keys hold 140
  // grants.
  EXPECT_EQ(access.allowed.size(), 135u);
  EXPECT_TRUE(access.denied.empty());
  EXPECT_TRUE(access.command_scopes.empty());
  EXPECT_FALSE(access.app_manifest);
  // A command reached by more than one granted permission keeps one grant for each, and equal
  // grants are not merged.
  const std::set<std::string> doubled = {"plugin:dialog|save", "plugin:os|arch", "plugin:os|platform",
                                         "plugin:os|version", "plugin:process|restart"};
  const Grant main{true, {"main"}, {}, std::nullopt};
  std::map<std::string, std::size_t> per_prefix;
  for (const auto& [key, grants] : access.allowed) {
    EXPECT_EQ(grants.size(), doubled.contains(key) ? 2u : 1u) << key;
    for (const Grant& g : grants) EXPECT_EQ(g, main) << key;
    // Cuts out the wire prefix between "plugin:" (7 characters) and the bar. In "plugin:os|arch"
    // the bar is at index 9, so 2 characters from index 7 give "os".
    ++per_prefix[key.substr(7, key.find('|') - 7)];
  }
  const std::map<std::string, std::size_t> expected = {
      {"app", 8},   {"autostart", 3}, {"dialog", 3},     {"event", 4},   {"global-shortcut", 3}, {"image", 5},
      {"menu", 22}, {"opener", 2},    {"os", 8},         {"path", 8},    {"process", 2},        {"resources", 1},
      {"store", 14}, {"tray", 12},    {"updater", 4},    {"webview", 4}, {"window", 32}};
  // Comparing whole maps also catches a prefix that should not be there. The expected counts add
  // up to the 135 above.
  EXPECT_EQ(per_prefix, expected);
  ASSERT_EQ(access.global_scopes.size(), 1u);
  EXPECT_EQ(access.global_scopes.at("opener").allow.size(), 4u);
  EXPECT_TRUE(access.global_scopes.at("opener").deny.empty());
}

TEST(CommandGate, Decisions) {
  const ResolvedAccess& access = main_window_access();
  const Caller main{"main", true};
  // Names are matched exactly, so "toggle_maximize" does not bring "maximize" with it. Anything
  // starting with "plugin:" needs a grant, even the bare prefix or an unknown plugin, while a name
  // without it passes whether or not such a command exists.
  const std::vector<std::pair<std::string_view, bool>> from_main = {
      {"plugin:window|minimize", true},         {"plugin:window|toggle_maximize", true},
      {"plugin:window|close", true},            {"plugin:window|start_dragging", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|maximize", false},        {"plugin:window|set_title", false},
      {"plugin:window|hide", false},            {"plugin:global-shortcut|register", true},
      {"plugin:global-shortcut|register_all", false}, {"plugin:opener|open_url", true},
      {"plugin:opener|open_path", false},       {"plugin:window-state|save_window_state", false},
      {"plugin:window-state|restore_state", false}, {"plugin:updater|download_and_install", true},
      {"plugin:process|restart", true},         {"plugin:os|hostname", true},
      {"plugin:nothing|at_all", false},         {"plugin:", false},
      {"get_logs", true},                       {"no_such_command", true},  // the handler says "not found"
  };
  for (const auto& [command, allowed] : from_main) {
    EXPECT_EQ(gate(access, command, main).has_value(), allowed) << command;
  }
  EXPECT_EQ(gate(access, "plugin:window|hide", main).error(), "Command plugin:window|hide not allowed in window main");
  // The granted pattern "main" has no star, so it must equal the whole label, case included.
  // Application commands are not tied to a label and pass from each of these windows.
  for (const std::string_view window : {"splash", "main2", "mainx", "Main", "", "plugin-editor-1"}) {
    EXPECT_FALSE(gate(access, "plugin:window|start_dragging", {window, true})) << window;
    EXPECT_TRUE(gate(access, "get_logs", {window, true})) << window;
  }
  // A remote page calls nothing at all.
  for (const std::string_view command : {"plugin:window|close", "get_logs", "start_pipeline"}) {
    // The label is right and "close" is granted to it, so the page being remote is what decides.
    // That test outranks the free pass of application commands.
    EXPECT_FALSE(gate(access, command, {"main", false})) << command;
  }
}

TEST(CommandGate, ADenyBeatsAnAllow) {
  const Grant main{true, {"main"}, {}, std::nullopt};
  struct Case {
    std::vector<std::string_view> granted;
    bool close_allowed;
  };
  // The second and third cases hold the same names in both orders, since the outcome must not
  // depend on the order of the list. The last shows that a deny touches its own command and no
  // other.
  const std::vector<Case> cases = {
      {{"core:window:allow-close"}, true},
      {{"core:window:allow-close", "core:window:deny-close"}, false},
      {{"core:window:deny-close", "core:window:allow-close"}, false},
      {{"core:window:allow-close", "core:window:deny-minimize"}, true},
  };
  for (const Case& c : cases) {
    const ResolvedAccess access = resolve_access(permission_catalogue(), c.granted, main);
    EXPECT_EQ(gate(access, "plugin:window|close", {"main", true}).has_value(), c.close_allowed)
        << ::testing::PrintToString(c.granted);
  }
}

TEST(CommandGate, GlobsAndTheOpenerUrlScope) {
  // In "a*b*c" against "aXbYc" the stars take "X" and "Y"; "aXbY" leaves nothing for the final
  // "c". For "*b" against "aaab" the star has to stretch over all three leading letters. An empty
  // pattern matches empty text alone.
  const std::vector<std::tuple<std::string_view, std::string_view, bool>> globs = {
      {"main", "main", true},   {"main", "main2", false}, {"main", "mai", false},   {"main*", "main2", true},
      {"*", "", true},          {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false}, {"http://*", "http://", true},
      {"*b", "aaab", true},     {"", "", true},           {"", "x", false},
  };
  for (const auto& [pattern, text, matches] : globs) EXPECT_EQ(glob_match(pattern, text), matches) << pattern << " " << text;
  const ResolvedAccess& access = main_window_access();
  for (const std::string_view url : {"https://example.org/a?b", "http://x", "mailto:a@b.c", "tel:+123"}) {
    EXPECT_TRUE(opener_url_allowed(access, url)) << url;
  }
  // The URL is compared as written, from its first character: an upper-case scheme or a leading
  // space is enough to miss every pattern.
  for (const std::string_view url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTPS://x", " https://x"}) {
    EXPECT_FALSE(opener_url_allowed(access, url)) << url;
  }
}

}  // namespace
}  // namespace tavrin::app
