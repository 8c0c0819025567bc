// Opening addresses in the desktop's programs and showing files in the file manager. Only the
// opener's URL scope (web, mail and telephone addresses) is opened; every address and path is
// handed over as one argument, never through a shell.

#include "app/permissions.h"
#include "logs/log.h"
#include "shell/external.h"
#include "shell/plugins/args.h"
#include "shell/plugins/plugins.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <filesystem>
#include <vector>

namespace tavrin::shell::plugins {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// State that has to outlive reveal(): the D-Bus callback gets a single pointer, so the folder for
// the fallback and the reply travel together on the heap. Whichever path answers the reply also
// deletes it, exactly once.
struct OpenFolder {
  std::string folder;
  Responder reply;
};

// Takes ownership of `p`: it answers the reply and deletes the object, so a caller must not touch
// `p` afterwards.
void open_folder(OpenFolder* p) {
  // The conversion gives null for a path it can't turn into a URI, such as a relative one; the
  // plain folder path is then handed over instead.
  gchar* uri = g_filename_to_uri(p->folder.c_str(), nullptr, nullptr);
  auto opened = run_opener(uri ? uri : p->folder);
  g_free(uri);
  if (opened) {
    p->reply.resolve(nullptr);
  } else {
    p->reply.reject(opened.error());
  }
  delete p;
}

// The file manager shows the items selected; without one on the session bus, their folder opens.
void reveal(const std::vector<fs::path>& paths, Responder reply) {
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const fs::path& p : paths) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    if (uri) g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  // The builder is consumed here, and `params` starts with a floating reference that the D-Bus
  // call below takes over.
  GVariant* params = g_variant_new("(ass)", &uris, "");
  // `paths` must not be empty, which the command handler checks before calling. The fallback opens
  // only the first item's folder, even when the items lie in several.
  auto* pending = new OpenFolder{paths.front().parent_path().string(), std::move(reply)};
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    // No call will take the floating reference on this path, so it is sunk and then released to
    // free the arguments.
    g_variant_unref(g_variant_ref_sink(params));
    open_folder(pending);
    return;
  }
  // The call doesn't block: reveal() returns at once and the page's promise stays open until the
  // callback runs. A missing file manager, a refusal and no answer within 5000 ms all arrive there
  // as an error and lead to open_folder().
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<OpenFolder*>(data);
        GError* failed = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failed);
        if (answer) {
          g_variant_unref(answer);
          p->reply.resolve(nullptr);
          delete p;
          return;
        }
        TLOG_DEBUG("no file manager to show the items", logs::field("error", failed ? failed->message : "unknown"));
        if (failed) g_error_free(failed);
        open_folder(p);
      },
      pending);
  // The pending call holds its own reference to the connection, so this one can go before the
  // answer arrives.
  g_object_unref(bus);
}

}  // namespace

// The handler keeps only the pointer to the access rules, so they must live as long as the plugin.
// Without any rules, every address is refused.
void install_opener(Application& app) {
  const app::ResolvedAccess* access = app.context().access;
  app.add_plugin("opener", [access](std::string_view command, const Invocation& call, Responder reply) {
    if (command == "open_url") {
      auto url = text_arg(call.args, command, "url");
      // The comma form rejects and then returns true, meaning the command was handled; false is
      // kept for commands this plugin doesn't know.
      if (!url) return reply.reject(url.error()), true;
      // The program to open with would come from the page: only the desktop's choice is used.
      if (!value_arg(call.args, "with").is_null()) {
        return reply.reject("opening with a chosen program is not supported"), true;
      }
      if (!access || !app::opener_url_allowed(*access, *url)) {
        return reply.reject(fmt::format("not allowed to open url {}", *url)), true;
      }
      auto opened = open_externally(*url);
      if (opened) {
        reply.resolve(nullptr);
      } else {
        reply.reject(opened.error());
      }
      return true;
    }
    if (command == "reveal_item_in_dir") {
      const json& given = value_arg(call.args, "paths");
      if (given.is_null()) return reply.reject(missing_key(command, "paths")), true;
      if (!given.is_array() || given.empty())
        return reply.reject(wrong_kind(command, "paths", "a list of paths")), true;
      std::vector<fs::path> paths;
      for (const json& p : given) {
        if (!p.is_string()) return reply.reject(wrong_kind(command, "paths", "a list of paths")), true;
        const fs::path path(p.get<std::string>());
        std::error_code ec;
        // The error code keeps exists() from throwing, and a path that can't be examined counts as
        // missing. One bad entry refuses the whole list before anything is shown.
        if (!path.is_absolute() || !fs::exists(path, ec)) {
          return reply.reject(fmt::format("cannot reveal {}: no such file", path.string())), true;
        }
        paths.push_back(path.lexically_normal());
      }
      reveal(paths, std::move(reply));
      return true;
    }
    return false;
  });
}

}  // namespace tavrin::shell::plugins
