/*
 * Turns launch at login on and off for the page by writing, deleting or looking for one desktop
 * entry in the user's config folder. The path is worked out once at install, so the three commands
 * act on the same file. Enabling finds the running program's path, escapes it for the Exec line
 * and writes the finished text. Nothing is kept in memory: whether the file exists is the whole
 * state.
 */
#include "shell/plugins/autostart.h"

#include "shell/plugins/plugins.h"

#include <fmt/format.h>
#include <glib.h>

#include <filesystem>

namespace tavrin::shell::plugins {

namespace fs = std::filesystem;

std::string desktop_exec_argument(std::string_view argument) {
  static constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = argument.empty() || argument.find_first_of(RESERVED) != std::string_view::npos;
  std::string quoted;
  if (quote) quoted.push_back('"');
  for (char c : argument) {
    // Inside double quotes these four characters still need a backslash. The second pass then
    // doubles that backslash: a$b becomes "a\$b" here and "a\\$b" in the end, while 100% needs no
    // quotes and ends as 100%%.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted.push_back('\\');
    quoted.push_back(c);
  }
  if (quote) quoted.push_back('"');
  // The value is a string first: its own escapes apply before the quoting is read.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      case '%': value += "%%"; break;
      default: value.push_back(c);
    }
  }
  return value;
}

std::string autostart_entry(std::string_view name, std::string_view executable) {
  std::string clean_name;
  // A line break would end the Name line and let the rest be read as further keys, so it becomes a
  // space.
  for (char c : name) clean_name.push_back(c == '\n' || c == '\r' ? ' ' : c);
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={0}\nComment={0} at login\nExec={1}\n"
      "StartupNotify=false\nTerminal=false\n",
      clean_name, desktop_exec_argument(executable));
}

namespace {

fs::path entry_path(const std::string& file_name) {
  return fs::path(g_get_user_config_dir()) / "autostart" / (file_name + ".desktop");
}

std::expected<void, std::string> enable(const fs::path& file, const std::string& name) {
  std::error_code ec;
  // The link holds the absolute path of the running binary, so the entry depends on neither PATH
  // nor a working folder.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the program to start: " + ec.message());
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", file.parent_path().string(), ec.message()));
  const std::string text = autostart_entry(name, exe.string());
  GError* error = nullptr;
  if (!g_file_set_contents(file.c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), why));
  }
  return {};
}

}  // namespace

void install_autostart(Application& app) {
  const std::string name = app.context().product_name;
  const std::string& package = app.context().package.package_name;
  const fs::path file = entry_path(package.empty() ? name : package);
  app.add_plugin("autostart", [name, file](std::string_view command, const Invocation&, Responder reply) {
    std::error_code ec;
    if (command == "is_enabled") {
      reply.resolve(fs::exists(file, ec));
    } else if (command == "enable") {
      auto done = enable(file, name);
      if (done) {
        reply.resolve(nullptr);
      } else {
        reply.reject(done.error());
      }
    } else if (command == "disable") {
      // Removing a file that is not there sets no error, so disabling twice still resolves.
      fs::remove(file, ec);
      if (ec) {
        reply.reject(fmt::format("cannot remove {}: {}", file.string(), ec.message()));
      } else {
        reply.resolve(nullptr);
      }
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace tavrin::shell::plugins
