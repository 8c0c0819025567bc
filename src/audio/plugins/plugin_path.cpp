/*
 * Decides whether a plugin path lies in one of the given directories and returns the resolved path
 * to load, or an error text. Both sides are resolved through links and ".." before they are
 * compared. For a VST3 folder the library inside must pass the same test, and its path is returned
 * instead.
 */
#include "audio/plugins/plugin_path.h"

#include "audio/plugins/vst3_module.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace tavrin::audio::plugins::plugin_path {

namespace fs = std::filesystem;

namespace {

// Root /a/clap accepts /a/clap/x.clap but neither /a/clap-old/x.clap nor /a/clap itself.
bool strictly_below(const fs::path& resolved, const std::vector<fs::path>& roots) {
  for (const fs::path& root : roots) {
    // Compared by whole components.
    auto [in_root, in_path] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (in_root == root.end() && in_path != resolved.end()) return true;
  }
  return false;
}

}  // namespace

std::expected<fs::path, std::string> confine(PluginFormat format, std::string_view path,
                                             const std::vector<fs::path>& dirs) {
  const std::string refusal = fmt::format("plugin path {} is not in a plugin directory", path);
  // System calls stop at a NUL, so the path resolved would be shorter than the one given.
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::unexpected(refusal);
  std::vector<fs::path> roots;
  for (const fs::path& dir : dirs) {
    if (dir.empty() || dir.is_relative()) continue;  // an empty CLAP_PATH element names no directory
    std::error_code ec;
    fs::path root = fs::canonical(dir, ec);
    // Directories that cannot be resolved are left out; with no roots left, every path is refused.
    if (!ec) roots.push_back(std::move(root));
  }
  std::error_code ec;
  const fs::path resolved = fs::canonical(fs::path(std::string(path)), ec);
  // A path that does not exist fails in canonical and gets the same refusal.
  if (ec || !strictly_below(resolved, roots)) return std::unexpected(refusal);
  if (format != PluginFormat::Vst3 || !fs::is_directory(resolved, ec)) return resolved;

  // The bundle is a folder: what gets loaded is the library inside, which may itself be a link.
  auto library = vst3_backend::platform::binary_in(resolved);
  if (!library) return std::unexpected(fmt::format("{}: {}", path, library.error()));
  const fs::path loaded = fs::canonical(*library, ec);
  if (ec || !strictly_below(loaded, roots)) {
    // When canonical failed, loaded is empty, so the message names the unresolved library.
    return std::unexpected(fmt::format("plugin path {} loads {}, which is not in a plugin directory", path,
                                       ec ? library->string() : loaded.string()));
  }
  return loaded;
}

}  // namespace tavrin::audio::plugins::plugin_path
