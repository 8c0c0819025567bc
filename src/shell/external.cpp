/*
 * Opens addresses outside the shell: open_externally compares the scheme with a short list and
 * passes the address to run_opener, which starts xdg-open and does not wait for it.
 */
#include "shell/external.h"

#include <fmt/format.h>
#include <glib.h>

#include <vector>

namespace tavrin::shell {

namespace {

// Ignores case, and checks the length first because a string_view need not end in a null.
bool allowed_scheme(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    if (url.size() >= scheme.size() && g_ascii_strncasecmp(url.data(), scheme.data(), scheme.size()) == 0) return true;
  }
  return false;
}

}  // namespace

// Success means that the program was started, not that the target opened. The target is a single
// argument and passes through no command shell; its scheme is not checked here.
std::expected<void, std::string> run_opener(const std::string& target) {
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()), nullptr};
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL);
  if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    std::string text = fmt::format("cannot open {}: {}", target, error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  return {};
}

std::expected<void, std::string> open_externally(std::string_view url) {
  if (!allowed_scheme(url)) return std::unexpected(fmt::format("not allowed to open url {}", url));
  return run_opener(std::string(url));
}

}  // namespace tavrin::shell
