/*
 * Builds the core in stages around one slow step. begin_account starts preparing the account
 * manager in the background; start_account waits for that work, makes the runtime and the manager,
 * and lets text-to-speech sessions get their tickets from it. start_network comes after, because
 * it uses the runtime stored in the Core. start_core runs all three in a row and turns an error
 * into a panic.
 */
#include "startup/core.h"

#include "audio/netaudio/neighbours/lan_neighbours.h"
#include "audio/pipeline/dag/net_neighbours.h"
#include "audio/tts_stream/session.h"
#include "lib/panic_hook.h"
#include "logs/log.h"

#include <glib.h>

#include <future>
#include <system_error>

namespace tavrin::startup {

namespace {

// A session's media ticket from the web service, in the session's terms. A plain function,
// not a coroutine lambda: g++ 12 mishandles captures of those.
boost::asio::awaitable<std::expected<audio::tts_stream::TtsStreamTicket, audio::tts_stream::SessionFailure>>
mint_media_ticket(std::shared_ptr<auth::AuthManager> manager, std::string event_id, std::string language) {
  auto minted = co_await manager->mint_tts_ticket(std::move(event_id), std::move(language));
  if (!minted)
    co_return std::unexpected(audio::tts_stream::SessionFailure{minted.error().message, minted.error().retryable});
  // Filled by position, so the order must follow that of TtsStreamTicket.
  co_return audio::tts_stream::TtsStreamTicket{minted->ws_url,          minted->ticket,        minted->demand_ws_url,
                                               minted->demand_event_id, minted->demand_ticket, minted->demand_client_id,
                                               minted->provider};
}

}  // namespace

AccountStart begin_account(auth::AuthManagerOptions options) {
  AccountStart start{std::move(options), {}};
  // Holds its own copy of the options, because `start` is returned and later moved from while the
  // thread may still be reading them.
  auto prepare = [options = start.options] { return auth::AuthManager::prepare(options); };
  try {
    start.prelude = std::async(std::launch::async, prepare);
  } catch (const std::system_error&) {
    // Deferred work runs inside prelude.get() in start_account, on the calling thread.
    start.prelude = std::async(std::launch::deferred, prepare);
  }
  return start;
}

std::expected<Core, std::string> start_account(const commands::SharedAppHandle& app, AccountStart account) {
  Core core;
  core.runtime = new runtime::Runtime(runtime::RuntimeOptions{.worker_threads = 2, .name = "ipc"});
  std::expected<std::shared_ptr<auth::AuthManager>, std::string> manager;
  try {
    // get() blocks until prepare has finished and rethrows its exception here, so a failed prelude
    // becomes an error text too.
    manager = auth::AuthManager::create(app, std::move(account.options), account.prelude.get());
  } catch (...) {
    return std::unexpected("account manager: " + lib::current_exception_text());
  }
  if (!manager) return std::unexpected(std::move(manager.error()));
  core.auth = std::make_shared<auth::AuthState>(auth::AuthState{std::move(*manager)});
  // Text-to-speech sessions take their media tickets from the account manager.
  audio::tts_stream::Runtime speech;
  speech.app_handle = app;
  speech.tasks = core.runtime;
  // The capture shares ownership of the manager and the coroutine gets its own copy, so a pending
  // ticket request does not depend on this lambda staying alive.
  speech.mint_ticket = [manager = core.auth->manager](std::string event_id, std::string language) {
    return mint_media_ticket(manager, std::move(event_id), std::move(language));
  };
  if (auto ready = audio::tts_stream::init(std::move(speech)); !ready) return std::unexpected(std::move(ready.error()));
  return core;
}

void start_network(Core& core) {
  // LAN senders and receivers of the running pipeline are tasks on the same runtime.
  audio::pipeline::dag::install_network(*new audio::netaudio::LanNeighbours(*core.runtime));
  core.room_peers = std::make_shared<const audio::signaling::PeerOps>(audio::signaling::handshake_peer_ops());
}

Core start_core(const commands::SharedAppHandle& app, auth::AuthManagerOptions auth_options) {
  auto core = start_account(app, begin_account(std::move(auth_options)));
  if (!core) lib::panic(core.error());
  start_network(*core);
  return std::move(*core);
}

std::optional<std::filesystem::path> default_data_dir(std::string_view identifier) {
  const char* data = g_get_user_data_dir();
  // An empty answer counts as none; otherwise the result would be relative to the working
  // directory.
  if (!data || !*data) return std::nullopt;
  return std::filesystem::path(data) / std::string(identifier);
}

void use_crash_file(const std::filesystem::path& dir) {
  const std::filesystem::path logs = dir / "logs";
  std::error_code ec;
  // With `ec` a failure does not throw, and the crash file is set all the same.
  std::filesystem::create_directories(logs, ec);
  const std::filesystem::path crash_file = logs / "crashes.jsonl";
  TLOG_INFO("crash log", logs::field("path", crash_file.string()));
  lib::CRASH_FILE.set(crash_file);
}

}  // namespace tavrin::startup
