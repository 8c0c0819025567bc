// The directories the page may resolve, and path arithmetic on texts.

#include "app/context.h"
#include "shell/plugins/args.h"
#include "shell/plugins/plugins.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

namespace tavrin::shell::plugins {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// GLib returns null for a user directory that isn't set up; the page then gets the "not available"
// error rather than a guessed path.
std::optional<fs::path> special(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  if (!dir) return std::nullopt;
  return fs::path(dir);
}

// The base directories by the page's number for them, or by name.
constexpr std::array<std::string_view, 23> DIRECTORY_NAMES = {
    "audio",  "cache",   "config",     "data", "localData", "document", "download",     "picture",
    "public", "video",   "resource",   "temp", "appConfig", "appData",  "appLocalData", "appCache",
    "appLog", "desktop", "executable", "font", "home",      "runtime",  "template"};

// Turns a directory name into a path without creating it or checking that it exists. `id` is the
// application's own subfolder in the app* directories. An unknown name and a directory this system
// doesn't offer both give nullopt, so the caller reports them alike.
std::optional<fs::path> base_directory(std::string_view name, const std::string& id) {
  const fs::path data = g_get_user_data_dir();
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "cache") return fs::path(g_get_user_cache_dir());
  if (name == "config") return fs::path(g_get_user_config_dir());
  if (name == "data" || name == "localData") return data;
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "resource") {
    std::error_code ec;
    // The link names the running executable, so resources are looked for in the folder beside it,
    // whatever the working directory is.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
  }
  if (name == "temp") return fs::path(g_get_tmp_dir());
  if (name == "appConfig") return fs::path(g_get_user_config_dir()) / id;
  if (name == "appData" || name == "appLocalData") return data / id;
  if (name == "appCache") return fs::path(g_get_user_cache_dir()) / id;
  if (name == "appLog") return data / id / "logs";
  if (name == "executable") {
    // Only an absolute value counts; an unset, empty or relative one falls through to
    // ~/.local/bin.
    if (const char* bin = g_getenv("XDG_BIN_HOME"); bin && *bin == '/') return fs::path(bin);
    return fs::path(g_get_home_dir()) / ".local" / "bin";
  }
  if (name == "font") return data / "fonts";
  if (name == "home") return fs::path(g_get_home_dir());
  if (name == "runtime") {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    // Unlike the executable directory, this one has no fallback: an unset or relative value makes
    // it unavailable.
    if (!runtime || *runtime != '/') return std::nullopt;
    return fs::path(runtime);
  }
  return std::nullopt;
}

// One entry that isn't a string refuses the whole list. An empty list is accepted: "join" then
// gives an empty text and "resolve" the current directory.
std::expected<std::vector<std::string>, std::string> paths_arg(const json& args, std::string_view command) {
  const json& paths = value_arg(args, "paths");
  if (paths.is_null()) return std::unexpected(missing_key(command, "paths"));
  if (!paths.is_array()) return std::unexpected(wrong_kind(command, "paths", "a list of strings"));
  std::vector<std::string> out;
  for (const json& p : paths) {
    if (!p.is_string()) return std::unexpected(wrong_kind(command, "paths", "a list of strings"));
    out.push_back(p.get<std::string>());
  }
  return out;
}

// Computes the result of one command, or the error text for the page. The commands with arguments
// of their own come first, because everything after them shares the required `path` argument.
std::expected<json, std::string> answer(std::string_view command, const json& args, const std::string& id) {
  if (command == "resolve_directory") {
    const json& which = value_arg(args, "directory");
    std::string_view name;
    // The page's numbers start at 1: 1 is "audio", 23 is "template", and 0 or 24 is refused. A
    // negative or fractional number isn't unsigned and is refused too.
    if (which.is_number_unsigned() && which.get<std::size_t>() >= 1 &&
        which.get<std::size_t>() <= DIRECTORY_NAMES.size()) {
      name = DIRECTORY_NAMES[which.get<std::size_t>() - 1];
    } else if (which.is_string()) {
      // `name` is a view into the text held by `which`, so it is valid only as long as the
      // arguments are.
      name = which.get_ref<const std::string&>();
    } else {
      return std::unexpected(which.is_null() ? missing_key(command, "directory")
                                             : wrong_kind(command, "directory", "a base directory"));
    }
    auto dir = base_directory(name, id);
    if (!dir) return std::unexpected(fmt::format("unknown path: the {} directory is not available here", name));
    auto sub = optional_text_arg(args, command, "path");
    if (!sub) return std::unexpected(sub.error());
    // Without a `path` the directory is returned as it is; with one, "." and ".." are resolved on
    // the text alone, without looking at the disk.
    return (*sub ? (*dir / **sub).lexically_normal() : *dir).string();
  }
  if (command == "join" || command == "resolve") {
    auto paths = paths_arg(args, command);
    if (!paths) return std::unexpected(paths.error());
    fs::path joined = command == "resolve" ? fs::current_path() : fs::path();
    // An absolute part replaces what was joined before it: "/a" and "b" give "/a/b", but "/a" and
    // "/b" give "/b". For "resolve" this means the current directory matters only until the first
    // absolute part.
    for (const std::string& p : *paths) joined /= p;
    return joined.lexically_normal().string();
  }
  auto path = text_arg(args, command, "path");
  if (!path) return std::unexpected(path.error());
  const fs::path p(*path);
  if (command == "normalize") return p.lexically_normal().string();
  if (command == "is_absolute") return p.is_absolute();
  if (command == "dirname") {
    const fs::path parent = p.lexically_normal().parent_path();
    // A bare name like "file" has an empty parent, and "/" is its own parent; both are reported as
    // having none. "/a/b/../c" normalizes to "/a/c" and gives "/a".
    if (parent.empty() || parent == p.lexically_normal()) return std::unexpected("path has no parent: " + *path);
    return parent.string();
  }
  if (command == "extname") {
    // Only the last extension counts, and a leading dot doesn't start one: "a.tar.gz" gives "gz",
    // while ".bashrc" is an error. The dot itself is cut off below.
    const std::string ext = p.filename().extension().string();
    if (ext.empty()) return std::unexpected("path has no extension: " + *path);
    return ext.substr(1);
  }
  if (command == "basename") {
    std::string base = p.lexically_normal().filename().string();
    // A trailing slash leaves the file name empty, so the last folder is used: "/a/b/" gives "b".
    if (base.empty()) base = p.lexically_normal().parent_path().filename().string();
    auto ext = optional_text_arg(args, command, "ext");
    if (!ext) return std::unexpected(ext.error());
    // The suffix is cut only when something remains: "a.txt" without ".txt" is "a", but a file
    // named ".txt" keeps its name.
    if (*ext && base.ends_with(**ext) && base.size() > (*ext)->size()) base.resize(base.size() - (*ext)->size());
    return base;
  }
  // Reached only by a command without a branch above, which the KNOWN list in install_path() keeps
  // out. A new command has to be added in both places.
  return std::unexpected(std::string());
}

}  // namespace

void install_path(Application& app) {
  const std::string id = app.context().identifier;
  app.add_plugin("path", [id](std::string_view command, const Invocation& call, Responder reply) {
    static const std::array<std::string_view, 8> KNOWN = {"basename", "dirname",   "extname", "is_absolute",
                                                          "join",     "normalize", "resolve", "resolve_directory"};
    // Checked before any argument is read, so an unknown command returns false with its reply
    // untouched instead of failing over a missing `path`.
    if (std::find(KNOWN.begin(), KNOWN.end(), command) == KNOWN.end()) return false;
    auto value = answer(command, call.args, id);
    if (value) {
      reply.resolve(*value);
    } else {
      reply.reject(value.error());
    }
    return true;
  });
}

}  // namespace tavrin::shell::plugins
