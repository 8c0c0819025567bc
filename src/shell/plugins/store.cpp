// Key-value store files for the page: "plugin:store|load" opens a file of the application's
// data folder and answers a resource id that the other commands take. Changes are saved a short
// while after they are made (unless the page asked for no automatic saving), on "save", and for
// every store still unsaved when the process ends.

#include "kvstore/store_file.h"
#include "logs/log.h"
#include "shell/application_impl.h"
#include "shell/plugins/args.h"
#include "shell/plugins/plugins.h"
#include "shell/plugins/resources.h"

#include <glib.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace tavrin::shell::plugins {

namespace {

using json = nlohmann::json;

constexpr unsigned DEFAULT_AUTOSAVE_MS = 100;
constexpr std::string_view KIND = "store";

struct PageStore {
  std::shared_ptr<kvstore::StoreFile> file;
  json defaults = json::object();
  std::optional<unsigned> autosave_ms = DEFAULT_AUTOSAVE_MS;  // nullopt: only on "save"
  guint pending = 0;                                          // the scheduled save's source
};

struct Stores {
  std::filesystem::path dir;
  std::shared_ptr<Resources> resources;
  // Closing a store leaves its path here, so an id found in this map counts only if the resource
  // table still knows it.
  std::map<std::filesystem::path, std::uint32_t> rid_by_path;  // main thread
  std::mutex all_mutex;
  // Weak, so that this list does not keep a closed store's file alive.
  std::vector<std::weak_ptr<kvstore::StoreFile>> all;  // every file opened; guarded by all_mutex
};

// Sets only the keys that are missing, so stored values win over defaults. It schedules no save by
// itself.
void fill_defaults(PageStore& store) {
  for (const auto& [key, value] : store.defaults.items()) {
    if (!store.file->has(key)) store.file->set(key, value);
  }
}

// The first change starts the timer and later ones ride along without pushing it back: with 100
// ms, sets at 0, 40 and 90 ms share one save at about 100 ms. A delay of 0 still schedules, as
// only an empty autosave_ms turns this off.
void schedule_save(const std::shared_ptr<PageStore>& store) {
  if (!store->autosave_ms || store->pending) return;
  // The timer gets its own weak reference on the heap, so it does not prolong the life of a closed
  // store; the destroy callback below frees it when GLib drops the source.
  auto* held = new std::weak_ptr<PageStore>(store);
  store->pending = g_timeout_add_full(
      G_PRIORITY_DEFAULT, *store->autosave_ms,
      +[](gpointer data) -> gboolean {
        if (auto s = static_cast<std::weak_ptr<PageStore>*>(data)->lock()) {
          // This source ends after one run. Without the reset, schedule_save would take it as
          // still pending and never start another.
          s->pending = 0;
          if (auto saved = s->file->save(); !saved) TLOG_WARN("store not saved", logs::field("error", saved.error()));
        }
        return G_SOURCE_REMOVE;
      },
      held, +[](gpointer data) { delete static_cast<std::weak_ptr<PageStore>*>(data); });
}

void load(Stores& stores, std::string_view command, const json& args, Responder& reply) {
  auto name = text_arg(args, command, "path");
  if (!name) return reply.reject(name.error());
  auto file = kvstore::path_inside(stores.dir, *name);
  if (!file) return reply.reject(file.error());
  const json& options = value_arg(args, "options");
  const bool create_new = options.is_object() && options.value("createNew", false);
  // An open store is shared: a second load of its path answers the same id and ignores the new
  // options. createNew skips this and opens the file anew.
  if (auto it = stores.rid_by_path.find(*file); it != stores.rid_by_path.end() && !create_new) {
    if (stores.resources->get<PageStore>(it->second, KIND)) return reply.resolve(it->second);
  }
  auto opened = kvstore::StoreFile::open(*file);
  if (!opened) return reply.reject(opened.error());
  auto store = std::make_shared<PageStore>();
  store->file = std::move(*opened);
  if (options.is_object()) {
    if (auto d = options.find("defaults"); d != options.end() && d->is_object()) store->defaults = *d;
    // true means the default delay, false none, and an unsigned number is the delay in
    // milliseconds. Anything else, such as -5 or a string, leaves the default of 100.
    if (auto a = options.find("autoSave"); a != options.end()) {
      if (a->is_boolean()) {
        store->autosave_ms = a->get<bool>() ? std::optional<unsigned>(DEFAULT_AUTOSAVE_MS) : std::nullopt;
      } else if (a->is_number_unsigned()) {
        store->autosave_ms = a->get<unsigned>();
      }
    }
  }
  // Emptying has to come before the defaults. With a=1, b=2 on file and defaults a=9, c=3, a plain
  // load holds a=1, b=2, c=3, while createNew holds a=9, c=3.
  if (create_new) store->file->replace(json::object());
  fill_defaults(*store);
  {
    std::lock_guard lock(stores.all_mutex);
    stores.all.push_back(store->file);
  }
  const std::uint32_t rid = stores.resources->add(store, std::string(KIND));
  stores.rid_by_path[*file] = rid;
  reply.resolve(rid);
}

// The commands on an open store.
bool on_store(Stores& stores, std::string_view command, const json& args, Responder& reply) {
  // Checked before the rid, so that an unknown command is reported as unhandled, not rejected for
  // its arguments. The final else below takes whatever is left as "save", so a name added here
  // needs its own branch.
  static const std::set<std::string_view, std::less<>> KNOWN = {
      "set", "get", "has", "delete", "clear", "reset", "keys", "values", "entries", "length", "reload", "save"};
  if (!KNOWN.contains(command)) return false;
  const json& rid = value_arg(args, "rid");
  if (!rid.is_number_unsigned()) {
    reply.reject(rid.is_null() ? missing_key(command, "rid") : wrong_kind(command, "rid", "a resource id"));
    return true;
  }
  auto store = stores.resources->get<PageStore>(rid.get<std::uint32_t>(), KIND);
  if (!store) {
    reply.reject("resource id " + rid.dump() + " is invalid");
    return true;
  }
  kvstore::StoreFile& file = *store->file;
  const auto key = [&]() { return text_arg(args, command, "key"); };
  if (command == "set") {
    auto k = key();
    if (!k) return reply.reject(k.error()), true;
    file.set(*k, value_arg(args, "value"));
    schedule_save(store);
    reply.resolve(nullptr);
  } else if (command == "get") {
    auto k = key();
    if (!k) return reply.reject(k.error()), true;
    auto value = file.get(*k);
    // The pair tells a stored null from a missing key: [null, true] against [null, false].
    reply.resolve(json::array({value ? *value : json(), value.has_value()}));
  } else if (command == "has") {
    auto k = key();
    if (!k) return reply.reject(k.error()), true;
    reply.resolve(file.has(*k));
  } else if (command == "delete") {
    auto k = key();
    if (!k) return reply.reject(k.error()), true;
    const bool removed = file.remove(*k);
    if (removed) schedule_save(store);
    reply.resolve(removed);
  } else if (command == "clear" || command == "reset") {
    file.replace(command == "reset" ? store->defaults : json::object());
    schedule_save(store);
    reply.resolve(nullptr);
  } else if (command == "keys" || command == "values" || command == "entries") {
    json out = json::array();
    // A named copy, since items() only refers to the object and a temporary could be gone before
    // the loop starts.
    const json all = file.snapshot();
    for (const auto& [k, v] : all.items()) {
      out.push_back(command == "keys" ? json(k) : command == "values" ? v : json::array({k, v}));
    }
    reply.resolve(out);
  } else if (command == "length") {
    reply.resolve(file.size());
  } else if (command == "reload") {
    if (auto read = file.reload(); !read) return reply.reject(read.error()), true;
    // Defaults are filled in again unless ignoreDefaults is exactly true; missing or of another
    // kind counts as false.
    if (!value_arg(args, "ignoreDefaults").is_boolean() || !value_arg(args, "ignoreDefaults").get<bool>()) {
      fill_defaults(*store);
    }
    reply.resolve(nullptr);
  } else {
    if (auto saved = file.save(); !saved) return reply.reject(saved.error()), true;
    reply.resolve(nullptr);
  }
  return true;
}

}  // namespace

void install_store(Application& app) {
  auto stores = std::make_shared<Stores>();
  stores->dir = kvstore::app_data_dir(app.context().identifier);
  stores->resources = app.state().get<Resources>();
  app.add_plugin("store", [stores](std::string_view command, const Invocation& call, Responder reply) {
    if (command == "load") {
      load(*stores, command, call.args, reply);
      return true;
    }
    if (command == "get_store") {
      auto name = text_arg(call.args, command, "path");
      if (!name) return reply.reject(name.error()), true;
      auto file = kvstore::path_inside(stores->dir, *name);
      if (!file) return reply.reject(file.error()), true;
      const auto it = stores->rid_by_path.find(*file);
      // Never opens a file: a path that was not loaded, or whose store has been closed, answers
      // null.
      if (it != stores->rid_by_path.end() && stores->resources->get<PageStore>(it->second, KIND)) {
        reply.resolve(it->second);
      } else {
        reply.resolve(nullptr);
      }
      return true;
    }
    return on_store(*stores, command, call.args, reply);
  });
  // What a page changed is on disk before the process ends, whether or not it was saved.
  app.add_shutdown_step([stores] {
    std::lock_guard lock(stores->all_mutex);
    for (const auto& weak : stores->all) {
      auto file = weak.lock();
      // This catches stores without automatic saving as well as timers that have not fired yet. A
      // failed save is logged and the loop goes on to the other files.
      if (!file || !file->dirty()) continue;
      if (auto saved = file->save(); !saved) TLOG_WARN("store not saved", logs::field("error", saved.error()));
    }
  });
}

}  // namespace tavrin::shell::plugins
