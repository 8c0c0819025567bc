#pragma once

// Application icons for the picker, found the way a desktop finds them: the application's
// desktop entry names the icon, the user's icon theme (then "hicolor") holds the file. Nothing is
// cached: every call reads the entries, the theme and the file anew.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::audio::system_audio::linux_os {

// Bundle id to the icon file's bytes in Base64 (RFC 4648, padded): PNG for an SVG icon, the file
// itself otherwise. Ids without an icon are absent; a repeated id keeps its last answer.
std::map<std::string, std::string> load_app_icons(const std::vector<std::string>& bundle_ids);

// The icon bytes for one application, or none.
std::optional<std::vector<std::uint8_t>> resolve_icon(std::string_view bundle_id);

// An SVG file (extension "svg" in any case) rendered to a PNG whose longer side is 128 pixels;
// any other file's bytes as they are. None when the file cannot be read, parsed or encoded.
std::optional<std::vector<std::uint8_t>> read_icon_file(const std::filesystem::path& path);

// One installed desktop entry, as far as the matching and the icon need it.
struct DesktopEntry {
  std::string id;    // the desktop-file id: the path under "applications" with "/" as "-", no ".desktop"
  std::string stem;  // the file name without ".desktop"
  std::optional<std::string> wm_class;  // "StartupWMClass"
  std::optional<std::string> name;      // "Name" in the user's language
  std::optional<std::string> exec;      // "Exec"
  std::optional<std::string> icon;      // "Icon", unlocalised
};

// Every entry under "applications" in the data directories ($XDG_DATA_HOME first, then
// $XDG_DATA_DIRS); an id found twice is the first one's. Files without a "Desktop Entry" group
// are left out.
std::vector<DesktopEntry> load_desktop_entries();

// The first entry that matches `bundle_id` in the earliest pass: "StartupWMClass"; the id, the
// file stem or the id's last dot-separated part (that part exactly); the localised "Name"; the
// "Exec" command. Except where said, letter case (ASCII) is ignored.
const DesktopEntry* match_entry(const std::vector<DesktopEntry>& entries, std::string_view bundle_id);

// The "gtk-icon-theme-name" of a settings.ini text: the first such line whose value is not empty.
std::optional<std::string> theme_name_from_settings(std::string_view text);

// The theme of gtk-4.0/settings.ini, else gtk-3.0/settings.ini in the configuration directory,
// else "hicolor".
std::string icon_theme_name();

// The file of icon `name` in `theme` (and the themes it inherits), then in "hicolor", then
// directly in the icon folders, as the freedesktop.org icon theme rules ask.
std::optional<std::filesystem::path> find_icon(std::string_view name, std::string_view theme, int size, int scale);

}  // namespace tavrin::audio::system_audio::linux_os
