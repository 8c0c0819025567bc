#pragma once

// The application context: the configuration with the package information, the window
// definitions, the default window icon and the interface's asset table, made once at start-up
// and handed to the shell whole.

#include "app/assets.h"
#include "app/permissions.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::app {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with numbers without leading zeros; nullopt otherwise.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// A window as the shell creates it. Sizes in logical pixels.
struct WindowDefinition {
  std::string label;
  std::string url;  // a key of the asset table without its leading "/"
  std::string title;
  int width = 800;
  int height = 600;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool skip_taskbar = false;
  bool center = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
};

// "main": the interface's window, created hidden at start-up.
WindowDefinition main_window_definition();

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  // Roots trusted beside the compiled-in ones (PEM); empty in the application, set by tests.
  std::vector<std::string> extra_root_certificates;
  // The program an update replaces; empty: the running one.
  std::string install_path;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// The application icon at 32 x 32.
Icon default_window_icon();

struct Context {
  std::string product_name;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowDefinition> windows;
  UpdaterSettings updater;
  std::string dev_server_url;
  std::string frontend_dist;
  const AssetTable* assets = nullptr;
  Icon default_window_icon;
  // The shell's command gate: the plugins' permissions and what window "main" is granted.
  const PermissionCatalogue* permissions = nullptr;
  const ResolvedAccess* access = nullptr;
};

// The reverse-domain identifier the build was configured with (the context's `identifier`).
std::string_view identifier() noexcept;

// Builds the context over `assets`, which must outlive it.
Context make_context(const AssetTable& assets);

}  // namespace tavrin::app
