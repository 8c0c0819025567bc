// Operating-system information. The page reads the platform, version and architecture without a
// call: they are placed in every application page as window.__TAVRIN_OS__ before its scripts run.

#include "shell/application_impl.h"
#include "shell/plugins/plugins.h"

#include <fmt/format.h>
#include <glib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <fstream>

namespace tavrin::shell::plugins {

namespace {

using json = nlohmann::json;

// Maps the kernel's machine names onto one spelling for each architecture; a name without a rule
// here, such as "riscv64", passes through unchanged.
std::string arch() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  const std::string machine = u.machine;
  if (machine == "amd64") return "x86_64";
  if (machine == "arm64") return "aarch64";
  // Matches the four-character family from "i386" to "i686".
  if (machine.size() == 4 && machine[0] == 'i' && machine.ends_with("86")) return "x86";
  return machine;
}

// The distribution's version (os-release VERSION_ID), else the kernel's.
std::string os_version() {
  // The second file is read only if the first can't be opened or has no non-empty VERSION_ID.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("VERSION_ID=")) continue;
      // 11 is the length of "VERSION_ID=". For VERSION_ID="24.04" the value is seven characters
      // with its quotes, and taking five from index 1 leaves 24.04. The size test below keeps
      // size() - 2 from wrapping on a lone quote.
      std::string value = line.substr(11);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
        value = value.substr(1, value.size() - 2);
      if (!value.empty()) return value;
    }
  }
  utsname u{};
  return uname(&u) == 0 ? u.release : "unknown";
}

std::string hostname() {
  // The array is zeroed and its last byte is never offered to gethostname(), so the name stays
  // terminated even if it is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The user's locale as a language tag ("de_DE.UTF-8" -> "de-DE"); null for the C locale.
json locale() {
  // GLib lists the languages by preference, so the first entry is the user's choice; the array
  // belongs to GLib and must not be freed.
  const char* const* names = g_get_language_names();
  std::string tag = names && names[0] ? names[0] : "";
  // Drops the character set and the modifier, so "sr_RS@latin" becomes "sr_RS" here and "sr-RS"
  // after the loop.
  if (const auto cut = tag.find_first_of(".@"); cut != std::string::npos) tag.resize(cut);
  if (tag.empty() || tag == "C" || tag == "POSIX") return nullptr;
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

}  // namespace

void install_os(Application& app) {
  // Read once at installation; the page script and the handler's copy therefore give the same
  // values. Host name and locale are looked up on each call instead.
  json values = {{"platform", "linux"}, {"osType", "linux"},  {"family", "unix"}, {"version", os_version()},
                 {"arch", arch()},      {"exeExtension", ""}, {"eol", "\n"}};
  // Doubled braces are fmt's escape for single ones. The JSON dump serves directly as a JavaScript
  // object literal, frozen so that page scripts can't change its fields.
  app.internals().page_scripts.push_back(
      fmt::format("Object.defineProperty(window, '__TAVRIN_OS__', {{ value: Object.freeze({}), writable: false }});",
                  values.dump()));
  app.add_plugin("os", [values](std::string_view command, const Invocation&, Responder reply) {
    if (command == "platform") {
      reply.resolve(values["platform"]);
    } else if (command == "os_type") {
      reply.resolve(values["osType"]);
    } else if (command == "family") {
      reply.resolve(values["family"]);
    } else if (command == "version") {
      reply.resolve(values["version"]);
    } else if (command == "arch") {
      reply.resolve(values["arch"]);
    } else if (command == "exe_extension") {
      reply.resolve(values["exeExtension"]);
    } else if (command == "hostname") {
      reply.resolve(hostname());
    } else if (command == "locale") {
      reply.resolve(locale());
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace tavrin::shell::plugins
