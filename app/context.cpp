/*
 * Builds the context that the shell receives, from the compile-time settings. The version text is
 * parsed first, and a text that is no semantic version stops the construction with an exception.
 * Strings, the window definition and the icon are copied into the result, while the asset table,
 * the permission catalogue and the main window's access are held as pointers to objects living
 * elsewhere.
 */
#include "app/context.h"

#include "app/config.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <stdexcept>

namespace tavrin::app {

namespace {

std::optional<std::uint64_t> numeric_part(std::string_view text) {
  // A lone "0" passes, "01" does not. A value too large for 64 bits is refused below through `ec`,
  // and trailing characters, as in "3x", through `end`.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool identifiers_ok(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        })) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    // A trailing dot puts `start` at the end of the text, so the next part is empty and the text
    // is refused.
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer out;
  // The build part is cut off first because it may contain "-": in "1.2.3+a-b" the dash must not
  // start a pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!identifiers_ok(text.substr(plus + 1))) return std::nullopt;
    out.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (!identifiers_ok(text.substr(dash + 1))) return std::nullopt;
    out.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  const std::size_t first = text.find('.');
  // A missing first dot carries npos over, so one test covers both. A third dot ends up in the
  // patch text and fails there as a non-digit.
  const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = numeric_part(text.substr(0, first));
  auto minor = numeric_part(text.substr(first + 1, second - first - 1));
  auto patch = numeric_part(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  out.major = *major;
  out.minor = *minor;
  out.patch = *patch;
  return out;
}

WindowDefinition main_window_definition() {
  WindowDefinition main;
  // Has to match the window name that main_window_access() grants to, or the window's plugin
  // commands are refused.
  main.label = "main";
  main.url = "index.html";
  main.title = std::string(PRODUCT_NAME);
  main.width = 1200;
  main.height = 800;
  main.visible = false;
  main.decorations = false;
  main.transparent = false;
  main.shadow = true;
  main.center = false;
  main.drag_drop_enabled = false;
  main.zoom_hotkeys_enabled = false;
  return main;
}

Icon default_window_icon() {
  // The application icon, rendered from the interface's drawing (ui/art/make-artwork.sh).
  static constexpr std::uint8_t RGBA[] = {
#include "window_icon_rgba.inc"
  };
  static_assert(sizeof(RGBA) == 32 * 32 * 4);
  return Icon{32, 32, std::vector<std::uint8_t>(std::begin(RGBA), std::end(RGBA))};
}

std::string_view identifier() noexcept { return IDENTIFIER; }

Context make_context(const AssetTable& assets) {
  std::optional<SemVer> version = parse_semver(VERSION);
  if (!version) throw std::logic_error("the configured version is not a semantic version");
  Context context;
  context.product_name = std::string(PRODUCT_NAME);
  context.identifier = std::string(IDENTIFIER);
  context.package = {std::string(PRODUCT_NAME), *version, std::string(AUTHORS), std::string(DESCRIPTION),
                     std::string(PACKAGE_NAME)};
  context.windows.push_back(main_window_definition());
  // Joined without a separator; the feed path brings its own leading "/".
  context.updater.endpoints.push_back(std::string(UPDATE_HOST) + std::string(UPDATE_FEED_PATH));
  context.updater.pubkey = std::string(UPDATE_PUBKEY);
  context.dev_server_url = std::string(DEV_SERVER_URL);
  context.frontend_dist = std::string(FRONTEND_DIST);
  context.assets = &assets;
  context.default_window_icon = default_window_icon();
  context.permissions = &permission_catalogue();
  context.access = &main_window_access();
  return context;
}

}  // namespace tavrin::app
