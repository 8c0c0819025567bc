// The self-updater for the page: "check" finds a newer release and keeps it in the resource
// table; "download_and_install" (or "download", then "install") fetches the release named by its
// rid, reporting "updater://download" Started, Progress and Finished, and replaces the installed
// program only after the package's signature has verified. The restart is the process plugin's.

#include "app/version.h"
#include "commands/update_check.h"
#include "runtime/runtime.h"
#include "shell/plugins/args.h"
#include "shell/plugins/plugins.h"
#include "shell/plugins/resources.h"

#include <map>
#include <mutex>

namespace tavrin::shell::plugins {

namespace {

constexpr std::string_view UPDATER_KIND = "updater";
constexpr std::string_view EVENT = "updater://download";

// Shared by the command handler, the running coroutines and the shutdown step. The application is
// held weakly, so work still in flight does not keep it alive.
struct Updates {
  std::weak_ptr<Application> app;
  std::shared_ptr<Resources> resources;
  std::shared_ptr<const commands::UpdaterContext> context;
  std::mutex mutex;
  std::unique_ptr<runtime::Runtime> runtime;                                      // made on first use; guarded by mutex
  bool closing = false;                                                           // guarded by mutex
  std::map<std::uint32_t, std::shared_ptr<updater::VerifiedPackage>> downloaded;  // guarded by mutex

  // Once the application is closing the work is dropped, which rejects its call.
  void spawn(boost::asio::awaitable<void> work) {
    // closing is tested and the runtime made under one lock, the same one the shutdown step takes,
    // so no runtime can appear after that step has run.
    std::lock_guard lock(mutex);
    if (closing) return;
    if (!runtime) runtime = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{1, 4, "updater", {}});
    runtime->spawn(std::move(work));
  }
  // Each event carries the rid, so the page can tell parallel downloads apart. Once the
  // application is gone, nothing is sent.
  void emit(std::uint32_t rid, std::string_view event, nlohmann::json data) {
    if (auto a = app.lock()) a->emit(EVENT, nlohmann::json{{"rid", rid}, {"event", event}, {"data", std::move(data)}});
  }
};

boost::asio::awaitable<std::expected<std::shared_ptr<updater::VerifiedPackage>, std::string>> download(
    std::shared_ptr<Updates> updates, std::uint32_t rid, std::shared_ptr<updater::Release> release) {
  updater::DownloadEvents events;
  events.started = [updates, rid](std::optional<std::uint64_t> length) {
    // An unknown length is sent as null, not left out.
    updates->emit(rid, "Started", {{"contentLength", length ? nlohmann::json(*length) : nlohmann::json()}});
  };
  events.progress = [updates, rid](std::size_t n) { updates->emit(rid, "Progress", {{"chunkLength", n}}); };
  events.finished = [updates, rid] { updates->emit(rid, "Finished", nlohmann::json::object()); };
  auto package = co_await release->download(std::move(events));
  if (!package) co_return std::unexpected(std::move(package.error().display));
  co_return std::make_shared<updater::VerifiedPackage>(std::move(*package));
}

// Serves three commands: download keeps the package under its rid, install takes it from there,
// and download_and_install goes straight through. Parameters are taken by value because the
// coroutine can outlive the handler's call, where a string_view or reference would dangle.
boost::asio::awaitable<void> run(std::shared_ptr<Updates> updates, std::string command, std::uint32_t rid,
                                 std::shared_ptr<updater::Release> release, Responder reply) {
  std::shared_ptr<updater::VerifiedPackage> package;
  if (command == "install") {
    std::lock_guard lock(updates->mutex);
    const auto it = updates->downloaded.find(rid);
    // Copying the pointer keeps this package alive after the lock is released, even if another
    // download replaces the entry. With no entry, package stays empty and is refused below.
    if (it != updates->downloaded.end()) package = it->second;
  } else {
    auto got = co_await download(updates, rid, release);
    if (!got) {
      reply.reject(got.error());
      co_return;
    }
    package = std::move(*got);
  }
  if (command == "download") {
    std::lock_guard lock(updates->mutex);
    updates->downloaded[rid] = std::move(package);
    reply.resolve(nullptr);
    co_return;
  }
  // Only install can get here empty, as a failed download has returned above. download_and_install
  // does not fill the map, so it leaves nothing for a later install to find.
  if (!package) {
    reply.reject("the update has not been downloaded");
    co_return;
  }
  if (auto installed = release->install(*package); !installed) {
    reply.reject(installed.error().display);
    co_return;
  }
  reply.resolve(nullptr);
}

boost::asio::awaitable<void> check(std::shared_ptr<Updates> updates, Responder reply) {
  auto found = co_await commands::check_for_updates(updates->context);
  // An error rejects, no newer release answers null, and a found one answers its description as
  // JSON.
  if (!found) {
    reply.reject(found.error());
  } else if (!*found) {
    reply.resolve(nullptr);
  } else {
    reply.resolve(commands::to_json(**found));
  }
}

}  // namespace

std::shared_ptr<const commands::UpdaterContext> updater_context(Application& app) {
  auto resources = app.state().get<Resources>();
  auto context = std::make_shared<commands::UpdaterContext>();
  context->settings = app.context().updater;
  context->current_version = std::string(app::VERSION);
  // Keeps a release under the same kind that the download and install commands look up, so the rid
  // of a store is refused there.
  context->keep = [resources](std::shared_ptr<updater::Release> release) {
    return resources->add(std::move(release), std::string(UPDATER_KIND));
  };
  return context;
}

void install_updater(Application& app) {
  auto updates = std::make_shared<Updates>();
  updates->app = app.weak_from_this();
  updates->resources = app.state().get<Resources>();
  updates->context = updater_context(app);
  // The downloads end with the process; a runtime of their own is shut down before the shell goes.
  app.add_shutdown_step([updates] {
    // Declared outside the lock so that the runtime is destroyed after the mutex is released.
    // run() takes that mutex as well, and tearing down under the lock could deadlock. It stays
    // null when nothing was ever spawned.
    std::unique_ptr<runtime::Runtime> rt;
    {
      std::lock_guard lock(updates->mutex);
      updates->closing = true;
      rt = std::move(updates->runtime);
    }
  });
  app.add_plugin("updater", [updates](std::string_view command, const Invocation& call, Responder reply) {
    if (command == "check") {
      // Returning true means only that the command was taken; the answer comes later from the
      // coroutine, which now owns the reply.
      updates->spawn(check(updates, std::move(reply)));
      return true;
    }
    if (command != "download_and_install" && command != "download" && command != "install") return false;
    const nlohmann::json& rid = value_arg(call.args, "rid");
    if (!rid.is_number_unsigned()) {
      reply.reject(rid.is_null() ? missing_key(command, "rid") : wrong_kind(command, "rid", "a resource id"));
      return true;
    }
    const auto id = rid.get<std::uint32_t>();
    // run() holds this reference to the end, so closing the rid in mid-download does not free the
    // release.
    auto release = updates->resources->get<updater::Release>(id, UPDATER_KIND);
    if (!release) {
      reply.reject("resource id " + rid.dump() + " is invalid");
      return true;
    }
    updates->spawn(run(updates, std::string(command), id, std::move(release), std::move(reply)));
    return true;
  });
}

}  // namespace tavrin::shell::plugins
