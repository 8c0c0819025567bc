/*
 * Finds the icon that belongs to a bundle id and returns it as base64 text. An id is matched
 * against the installed desktop entries; the entry's icon is either an absolute path or a name,
 * which is searched through the user's icon theme, the themes it inherits, hicolor and finally
 * loose files. SVG files are rendered to PNG, other files are returned as they are. Nothing is
 * cached: the environment, entries and theme indexes are read again for each id. Whatever is
 * absent or unreadable leads to an empty result, not to an error message.
 */
#include "audio/system_audio/icons.h"

#include <cairo.h>
#include <glib.h>
#include <librsvg/rsvg.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <system_error>

namespace tavrin::audio::system_audio::linux_os {

namespace fs = std::filesystem;

namespace {

// Used twice: as the size asked of the theme and as the longer side of a rendered SVG.
constexpr int ICON_SIZE = 128;
constexpr int ICON_SCALE = 1;
constexpr std::string_view HICOLOR = "hicolor";

// A deleter with the release function built into its type, so the pointers below need no function
// passed at construction. unique_ptr does not call it for null, so a failed C call can be wrapped
// directly and then tested.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const noexcept { Free(p); }
};
using KeyFile = std::unique_ptr<GKeyFile, Freer<GKeyFile, g_key_file_free>>;
using GText = std::unique_ptr<gchar, Freer<void, g_free>>;
using GTextList = std::unique_ptr<gchar*, Freer<gchar*, g_strfreev>>;

// Drops the one reference an Object owns. The pointer is kept as void, so users cast it back to
// its real type, as render_svg does.
void unref_object(void* p) { g_object_unref(p); }
using Object = std::unique_ptr<void, Freer<void, unref_object>>;
using Surface = std::unique_ptr<cairo_surface_t, Freer<cairo_surface_t, cairo_surface_destroy>>;
using Cairo = std::unique_ptr<cairo_t, Freer<cairo_t, cairo_destroy>>;

void free_error(GError* e) { g_error_free(e); }
using Error = std::unique_ptr<GError, Freer<GError, free_error>>;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length check must come first: this form of std::equal takes b's length on trust. Only A to Z
// are folded, so "É" and "é" stay different.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// A variable that is set but empty counts as unset, so callers move on to their fallback.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> home_dir() {
  if (auto home = env("HOME")) return fs::path(*home);
  // The result points to storage owned by the C library; the path returned below is a copy of it.
  const passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') return std::nullopt;
  return fs::path(pw->pw_dir);
}

// An XDG base-directory variable: an absolute path, else the fallback under the home directory.
std::optional<fs::path> user_dir(const char* variable, const char* under_home) {
  if (auto value = env(variable); value && fs::path(*value).is_absolute()) return fs::path(*value);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / under_home;
}

std::optional<fs::path> config_dir() { return user_dir("XDG_CONFIG_HOME", ".config"); }

// $XDG_DATA_HOME, then every absolute entry of $XDG_DATA_DIRS (by default /usr/local/share and
// /usr/share).
std::vector<fs::path> data_dirs() {
  std::vector<fs::path> dirs;
  if (auto home = user_dir("XDG_DATA_HOME", ".local/share")) dirs.push_back(*home);
  const std::string list = env("XDG_DATA_DIRS").value_or("/usr/local/share/:/usr/share/");
  std::size_t start = 0;
  // Runs once more when start equals the length, and then ends because start becomes length + 1.
  // "/a::b" yields "/a", an empty piece and "b"; only "/a" is absolute and kept.
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const fs::path dir = list.substr(start, end - start);
    if (dir.is_absolute()) dirs.push_back(dir);
    start = end + 1;
  }
  return dirs;
}

std::optional<std::string> read_text_file(const fs::path& path) {
  // Opened at the end, so that tellg gives the size; the read therefore has to seek back to the
  // start first.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return std::nullopt;
  const std::streamoff size = file.tellg();
  if (size < 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  file.seekg(0);
  // A file that has become shorter since it was measured fails here and is not returned half
  // filled. An empty file reads as an empty string, not as a failure.
  if (!file.read(text.data(), size)) return std::nullopt;
  return text;
}

std::optional<std::vector<std::uint8_t>> read_bytes(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

// A missing key gives nullopt, while a key with an empty value gives an empty string; callers tell
// the two apart.
std::optional<std::string> string_of(GKeyFile* file, const char* group, const char* key) {
  GText value(g_key_file_get_string(file, group, key, nullptr));
  if (!value) return std::nullopt;
  return std::string(value.get());
}

KeyFile load_key_file(const fs::path& path) {
  KeyFile file(g_key_file_new());
  // Returning null also frees the key file made above, so callers only test the pointer.
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) return nullptr;
  return file;
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// --- SVG -------------------------------------------------------------------------------------

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  // closure is the vector render_svg hands to cairo. Cairo may deliver the PNG in several pieces,
  // in order, so each is added at the end.
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// The document's size in pixels; a document without width and height takes its view box's.
std::optional<std::pair<double, double>> intrinsic_size(RsvgHandle* handle) {
  double width = 0.0;
  double height = 0.0;
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height)) return std::pair{width, height};
  // Reached when the size cannot be given in pixels, for example with percentages. A view box of
  // "0 0 24 24" then makes the document 24 by 24.
  gboolean has_width = FALSE;
  gboolean has_height = FALSE;
  gboolean has_viewbox = FALSE;
  RsvgLength w{};
  RsvgLength h{};
  RsvgRectangle viewbox{};
  rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &w, &has_height, &h, &has_viewbox, &viewbox);
  if (!has_viewbox) return std::nullopt;
  return std::pair{viewbox.width, viewbox.height};
}

std::optional<std::vector<std::uint8_t>> render_svg(const fs::path& path) {
  const auto data = read_text_file(path);
  if (!data) return std::nullopt;
  GError* raw_error = nullptr;
  Object handle(rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(data->data()), data->size(), &raw_error));
  // Takes ownership of the error, if there is one, before any return, so every way out frees it.
  Error error(raw_error);
  if (!handle) return std::nullopt;
  auto* svg = static_cast<RsvgHandle*>(handle.get());
  const auto size = intrinsic_size(svg);
  // NaN or infinity would survive the rounding below, and converting such a value to int is
  // undefined.
  if (!size || !std::isfinite(size->first) || !std::isfinite(size->second)) return std::nullopt;
  // Whole pixels, at least one by one; the factor brings the longer side to 128.
  const double width = std::max(1.0, std::round(size->first));
  // A 64 by 32 document gets factor 2 and a canvas of 128 by 64, so the proportions stay and the
  // icon is not padded to a square.
  const double height = std::max(1.0, std::round(size->second));
  const float factor = static_cast<float>(ICON_SIZE) / static_cast<float>(std::max(width, height));
  const auto canvas_width = static_cast<int>(static_cast<float>(width) * factor);
  const auto canvas_height = static_cast<int>(static_cast<float>(height) * factor);
  // The conversion to int cuts off fractions: 256 by 1 has factor 0.5 and a height of 0.5, which
  // becomes 0 and gives no icon.
  if (canvas_width <= 0 || canvas_height <= 0) return std::nullopt;

  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, canvas_width, canvas_height));
  // Cairo reports a failed creation through the status of the surface, not with a null pointer.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  {
    Cairo cr(cairo_create(surface.get()));
    // The scale makes the viewport below work in document units: its width times the factor fills
    // the canvas.
    cairo_scale(cr.get(), static_cast<double>(factor), static_cast<double>(factor));
    const RsvgRectangle viewport{0.0, 0.0, width, height};
    // GLib expects the error pointer to be null on entry. What it held before already belongs to
    // error, which takes over the new value after the call.
    raw_error = nullptr;
    const bool rendered = rsvg_handle_render_document(svg, cr.get(), &viewport, &raw_error);
    error.reset(raw_error);
    if (!rendered || cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  }
  // The drawing context is gone by now; the flush completes any pending drawing before the pixels
  // are encoded.
  cairo_surface_flush(surface.get());
  std::vector<std::uint8_t> png;
  if (cairo_surface_write_to_png_stream(surface.get(), append_png, &png) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  return png;
}

// --- Icon themes -----------------------------------------------------------------------------

enum class DirType : std::uint8_t { Fixed, Scalable, Threshold };

// One icon folder of a theme and the sizes it serves. min_size and max_size count only for
// Scalable, threshold only for Threshold; all sizes are before multiplication by scale.
struct ThemeDir {
  std::string path;  // relative to the theme's folder
  DirType type = DirType::Threshold;
  int size = 0;
  int scale = 1;
  int min_size = 0;
  int max_size = 0;
  int threshold = 2;
};

// Both lists keep the order of the index file, and that order decides which folder or parent is
// tried first.
struct Theme {
  std::vector<ThemeDir> dirs;
  std::vector<std::string> parents;
};

// $HOME/.icons, every data directory's "icons", /usr/share/pixmaps.
std::vector<fs::path> icon_base_dirs() {
  // The order is the priority: where the rest is equal, the user's own folder wins over system
  // ones.
  std::vector<fs::path> dirs;
  if (auto home = home_dir()) dirs.push_back(*home / ".icons");
  for (const auto& dir : data_dirs()) dirs.push_back(dir / "icons");
  dirs.emplace_back("/usr/share/pixmaps");
  return dirs;
}

int int_of(GKeyFile* file, const char* group, const char* key, int fallback) {
  GError* raw_error = nullptr;
  // A failed read returns 0, just as a real 0 does, so the error and not the value decides on the
  // fallback.
  const gint value = g_key_file_get_integer(file, group, key, &raw_error);
  Error error(raw_error);
  return error ? fallback : value;
}

// Empty items, as from a doubled comma, are dropped. The separator is the one set on the key file,
// so load_theme has to set it before the first call.
std::vector<std::string> list_of(GKeyFile* file, const char* group, const char* key) {
  std::vector<std::string> out;
  GTextList values(g_key_file_get_string_list(file, group, key, nullptr, nullptr));
  if (!values) return out;
  for (gchar** v = values.get(); *v != nullptr; ++v) {
    if (**v != '\0') out.emplace_back(*v);
  }
  return out;
}

// The theme's index.theme from the first base directory that holds one.
std::optional<Theme> load_theme(std::string_view name, const std::vector<fs::path>& bases) {
  for (const auto& base : bases) {
    const fs::path index = base / std::string(name) / "index.theme";
    std::error_code ec;
    if (!fs::is_regular_file(index, ec)) continue;
    const KeyFile file = load_key_file(index);
    // The first index found is final: if it cannot be used, the theme counts as absent and later
    // base directories are not tried.
    if (!file || !g_key_file_has_group(file.get(), "Icon Theme")) return std::nullopt;
    g_key_file_set_list_separator(file.get(), ',');  // theme indexes separate lists with commas
    Theme theme;
    theme.parents = list_of(file.get(), "Icon Theme", "Inherits");
    auto paths = list_of(file.get(), "Icon Theme", "Directories");
    for (auto& scaled : list_of(file.get(), "Icon Theme", "ScaledDirectories")) paths.push_back(std::move(scaled));
    for (const auto& path : paths) {
      const char* group = path.c_str();
      // A folder that is listed but has no group of its own has no known size and is passed over.
      if (!g_key_file_has_group(file.get(), group)) continue;
      ThemeDir dir;
      dir.path = path;
      dir.size = int_of(file.get(), group, "Size", 0);
      if (dir.size <= 0) continue;  // Size is required
      dir.scale = int_of(file.get(), group, "Scale", 1);
      // Size has to be read before these, as it stands in for a missing minimum or maximum.
      dir.min_size = int_of(file.get(), group, "MinSize", dir.size);
      dir.max_size = int_of(file.get(), group, "MaxSize", dir.size);
      dir.threshold = int_of(file.get(), group, "Threshold", 2);
      const std::string type = string_of(file.get(), group, "Type").value_or("Threshold");
      // A type that is not recognised is treated like a missing one, as Threshold.
      dir.type = type == "Fixed" ? DirType::Fixed : type == "Scalable" ? DirType::Scalable : DirType::Threshold;
      theme.dirs.push_back(std::move(dir));
    }
    return theme;
  }
  return std::nullopt;
}

// Whether a folder serves the size exactly. A Threshold folder of 48 with threshold 2 takes 46 to
// 50. The scale must be equal, so size 64 at scale 2 does not match 128 at scale 1.
bool matches_size(const ThemeDir& dir, int size, int scale) {
  if (dir.scale != scale) return false;
  switch (dir.type) {
    case DirType::Fixed: return dir.size == size;
    case DirType::Scalable: return dir.min_size <= size && size <= dir.max_size;
    case DirType::Threshold: return dir.size - dir.threshold <= size && size <= dir.size + dir.threshold;
  }
  return false;
}

int size_distance(const ThemeDir& dir, int size, int scale) {
  // Distance is measured in real pixels, scale included: a Fixed folder of 64 at scale 2 is 0 away
  // from 128 at scale 1. A Scalable folder from 16 to 64 at scale 1 is 64 away.
  const int wanted = size * scale;
  switch (dir.type) {
    case DirType::Fixed: return std::abs(dir.size * dir.scale - wanted);
    case DirType::Scalable:
      if (wanted < dir.min_size * dir.scale) return dir.min_size * dir.scale - wanted;
      if (wanted > dir.max_size * dir.scale) return wanted - dir.max_size * dir.scale;
      return 0;
    case DirType::Threshold:
      if (wanted < (dir.size - dir.threshold) * dir.scale) return (dir.size - dir.threshold) * dir.scale - wanted;
      if (wanted > (dir.size + dir.threshold) * dir.scale) return wanted - (dir.size + dir.threshold) * dir.scale;
      return 0;
  }
  // The largest int can never win in lookup_in_theme, which accepts only smaller distances.
  return std::numeric_limits<int>::max();
}

// Tried in this order, so a PNG is preferred to an SVG of the same name in the same folder.
constexpr std::string_view EXTENSIONS[] = {"png", "svg", "xpm"};

bool is_file(const fs::path& path) {
  // With an error code the check does not throw: a path that cannot be examined is simply not a
  // file.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<fs::path> lookup_in_theme(std::string_view icon, std::string_view theme_name, const Theme& theme,
                                        const std::vector<fs::path>& bases, int size, int scale) {
  const auto candidate = [&](const fs::path& base, const ThemeDir& dir, std::string_view ext) {
    return base / std::string(theme_name) / dir.path / (std::string(icon) + "." + std::string(ext));
  };
  // First pass, exact matches only. The folder is the outer loop, so a folder listed earlier in
  // the index wins even when its file lies in a later base directory.
  for (const auto& dir : theme.dirs) {
    if (!matches_size(dir, size, scale)) continue;
    for (const auto& base : bases) {
      for (const auto ext : EXTENSIONS) {
        if (auto path = candidate(base, dir, ext); is_file(path)) return path;
      }
    }
  }
  std::optional<fs::path> closest;
  int closest_distance = std::numeric_limits<int>::max();
  for (const auto& dir : theme.dirs) {
    const int distance = size_distance(dir, size, scale);
    // Only a strictly smaller distance is worth a look, so of two equally distant folders the
    // first with a file stays. With files at 64 and 256 for a wanted 128, the distances are 64 and
    // 128 and the 64 is taken.
    if (distance >= closest_distance) continue;
    for (const auto& base : bases) {
      for (const auto ext : EXTENSIONS) {
        if (auto path = candidate(base, dir, ext); is_file(path) && distance < closest_distance) {
          closest = std::move(path);
          closest_distance = distance;
        }
      }
    }
  }
  return closest;
}

// The theme, then the themes it inherits, depth first; each theme visited once.
std::optional<fs::path> find_in_theme_tree(std::string_view icon, std::string_view theme_name,
                                           const std::vector<fs::path>& bases, int size, int scale,
                                           std::set<std::string>& visited) {
  // Themes may inherit each other in a circle. The set is shared by the whole recursion, so a
  // second visit ends at once.
  if (!visited.insert(std::string(theme_name)).second) return std::nullopt;
  const auto theme = load_theme(theme_name, bases);
  if (!theme) return std::nullopt;
  // Any size found in the theme itself comes before an exact size in a parent, because the lookup
  // also returns near matches.
  if (auto found = lookup_in_theme(icon, theme_name, *theme, bases, size, scale)) return found;
  for (const auto& parent : theme->parents) {
    if (auto found = find_in_theme_tree(icon, parent, bases, size, scale, visited)) return found;
  }
  return std::nullopt;
}

}  // namespace

// --- Desktop entries -------------------------------------------------------------------------

std::vector<DesktopEntry> load_desktop_entries() {
  std::vector<DesktopEntry> entries;
  // Ids already taken. The user's data directory is read first, so its entry hides one with the
  // same id in a system directory.
  std::set<std::string> ids;
  for (const auto& data_dir : data_dirs()) {
    const fs::path root = data_dir / "applications";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    std::vector<fs::path> files;
    // The forms with an error code do not throw. An error ends the walk, and the files gathered up
    // to then are still used.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->path().extension() == ".desktop" && it->is_regular_file(type_ec)) files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the outcome repeatable, since match_entry
    // takes the first hit.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      // The path below root without its last extension, slashes turned into dashes:
      // "kde/foo.desktop" has the id "kde-foo" and the stem "foo".
      std::string id = path.lexically_relative(root).replace_extension().string();
      std::replace(id.begin(), id.end(), '/', '-');
      if (ids.contains(id)) continue;
      const KeyFile file = load_key_file(path);
      if (!file || !g_key_file_has_group(file.get(), G_KEY_FILE_DESKTOP_GROUP)) continue;
      // Recorded only after the file has loaded, so a broken entry does not hide a good one in a
      // later directory.
      ids.insert(id);
      DesktopEntry entry;
      entry.id = std::move(id);
      entry.stem = path.stem().string();
      entry.wm_class = string_of(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_STARTUP_WM_CLASS);
      // The user's languages from LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
      if (GText name(g_key_file_get_locale_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_NAME,
                                                  nullptr, nullptr));
          name) {
        entry.name = std::string(name.get());
      }
      entry.exec = string_of(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC);
      entry.icon = string_of(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_ICON);
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// Tries one criterion on all entries before going on to the next, so a window class match far down
// the list beats an id match at the top. The result points into entries, which must outlive it,
// and is null when nothing fits.
const DesktopEntry* match_entry(const std::vector<DesktopEntry>& entries, std::string_view bundle_id) {
  const auto first = [&](auto matches) -> const DesktopEntry* {
    const auto it = std::find_if(entries.begin(), entries.end(), matches);
    return it == entries.end() ? nullptr : &*it;
  };
  const auto is = [&](const std::optional<std::string>& value) {
    return value && equals_ignoring_case(*value, bundle_id);
  };
  if (const auto* e = first([&](const DesktopEntry& d) { return is(d.wm_class); })) return e;
  if (const auto* e = first([&](const DesktopEntry& d) {
        // The part after the last dot, so "org.example.player" is found by "player". This part is
        // compared exactly, while id and stem ignore case.
        const auto dot = d.id.rfind('.');
        const std::string_view last = dot == std::string::npos ? std::string_view(d.id)
                                                               : std::string_view(d.id).substr(dot + 1);
        return equals_ignoring_case(d.id, bundle_id) || equals_ignoring_case(d.stem, bundle_id) || last == bundle_id;
      })) {
    return e;
  }
  if (const auto* e = first([&](const DesktopEntry& d) { return is(d.name); })) return e;
  // The whole command line has to be equal: "player" matches, "player %u" does not.
  return first([&](const DesktopEntry& d) { return is(d.exec); });
}

// --- Theme choice ----------------------------------------------------------------------------

std::optional<std::string> theme_name_from_settings(std::string_view text) {
  constexpr std::string_view KEY = "gtk-icon-theme-name";
  std::size_t start = 0;
  // Scans line by line without regard to group headers. "gtk-icon-theme-name = Foo" is cut to "=
  // Foo" and then to "Foo".
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    // Moved on before any continue, so that a skipped line cannot be read again without end.
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (!line.starts_with(KEY)) continue;
    std::string_view value = trim(line.substr(KEY.size()));
    while (value.starts_with('=')) value.remove_prefix(1);
    value = trim(value);
    // A key without a value does not end the search; a later line may still give a name.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::string icon_theme_name() {
  const auto config = config_dir();
  if (!config) return std::string(HICOLOR);
  // The GTK 4 setting takes precedence. A file that is missing or names no theme passes the
  // question to the next one.
  for (const char* settings : {"gtk-4.0/settings.ini", "gtk-3.0/settings.ini"}) {
    const auto text = read_text_file(*config / settings);
    if (!text) continue;
    if (auto name = theme_name_from_settings(*text)) return *name;
  }
  return std::string(HICOLOR);
}

std::optional<fs::path> find_icon(std::string_view name, std::string_view theme, int size, int scale) {
  const auto bases = icon_base_dirs();
  std::set<std::string> visited;
  if (auto found = find_in_theme_tree(name, theme, bases, size, scale, visited)) return found;
  visited.clear();
  // Covers themes that do not inherit hicolor themselves, and themes whose index was not found.
  if (auto found = find_in_theme_tree(name, HICOLOR, bases, size, scale, visited)) return found;
  // Last resort: files lying directly in a base directory, where /usr/share/pixmaps usually keeps
  // them, whatever their size.
  for (const auto& base : bases) {
    for (const auto ext : EXTENSIONS) {
      if (auto path = base / (std::string(name) + "." + std::string(ext)); is_file(path)) return path;
    }
  }
  return std::nullopt;
}

// --- Icons -----------------------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> read_icon_file(const fs::path& path) {
  // Goes by the extension alone. PNG and XPM files are returned unchanged and are not checked or
  // scaled.
  if (equals_ignoring_case(path.extension().string(), ".svg")) return render_svg(path);
  return read_bytes(path);
}

std::optional<std::vector<std::uint8_t>> resolve_icon(std::string_view bundle_id) {
  // Has to stay alive until the end, because entry and icon refer into it.
  const auto entries = load_desktop_entries();
  const DesktopEntry* entry = match_entry(entries, bundle_id);
  if (entry == nullptr || !entry->icon) return std::nullopt;
  const std::string& icon = *entry->icon;
  // An absolute path is the icon itself: no theme is asked when it is missing.
  if (icon.starts_with('/')) return read_icon_file(icon);
  if (icon.empty()) return std::nullopt;
  const auto file = find_icon(icon, icon_theme_name(), ICON_SIZE, ICON_SCALE);
  if (!file) return std::nullopt;
  return read_icon_file(*file);
}

// Ids without an icon get no key in the result, so callers must expect gaps. An id given twice is
// resolved twice but appears once.
std::map<std::string, std::string> load_app_icons(const std::vector<std::string>& bundle_ids) {
  std::map<std::string, std::string> icons;
  for (const auto& id : bundle_ids) {
    const auto bytes = resolve_icon(id);
    if (!bytes) continue;
    GText text(g_base64_encode(bytes->data(), bytes->size()));
    icons.insert_or_assign(id, std::string(text.get()));
  }
  return icons;
}

}  // namespace tavrin::audio::system_audio::linux_os
