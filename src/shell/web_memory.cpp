/*
 * Merges the allocator settings into GLIBC_TUNABLES and can put the earlier value back. Setting
 * and restoring share one static record of that value; restoring does nothing until a value has
 * been set.
 */
#include "shell/web_memory.h"

#include <cstdlib>

namespace tavrin::shell {

namespace {

// The caller's value, once set_web_process_tunables() has replaced it.
struct Caller {
  bool saved = false;
  // Empty when the variable was not set at all, which restoring must tell apart from a variable
  // set to "".
  std::optional<std::string> value;
};

Caller& caller() {
  static Caller c;
  return c;
}

// Without an equals sign, find gives npos and the whole text is the name.
std::string_view name_of(std::string_view setting) { return setting.substr(0, setting.find('=')); }

bool has_setting(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t end = list.find(':');
    if (name_of(list.substr(0, end)) == name) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::string with_web_process_tunables(std::optional<std::string_view> existing) {
  std::string out(existing.value_or(""));
  std::string_view ours = WEB_PROCESS_TUNABLES;
  while (!ours.empty()) {
    const std::size_t end = ours.find(':');
    const std::string_view setting = ours.substr(0, end);
    if (!has_setting(existing.value_or(""), name_of(setting))) {
      if (!out.empty()) out += ':';
      out += setting;
    }
    if (end == std::string_view::npos) break;
    ours.remove_prefix(end + 1);
  }
  return out;
}

void set_web_process_tunables() {
  Caller& c = caller();
  const char* value = std::getenv("GLIBC_TUNABLES");
  // Only the first call saves. A later one would read back the merged list and take it for the
  // caller's own.
  if (!c.saved) {
    c.saved = true;
    if (value) c.value = value;
  }
  const std::string tunables =
      with_web_process_tunables(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
  ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
}

void restore_caller_tunables() {
  const Caller& c = caller();
  if (!c.saved) return;
  if (c.value) {
    ::setenv("GLIBC_TUNABLES", c.value->c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
}

}  // namespace tavrin::shell
