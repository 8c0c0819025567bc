#include "startup/run.h"

#include "app/assets.h"
#include "app/context.h"
#include "audio/netaudio/neighbours/lan_neighbours.h"
#include "audio/pipeline/dag/net_neighbours.h"
#include "audio/tts_stream/session.h"
#include "auth/auth_manager.h"
#include "ipc/dispatch.h"
#include "lib/panic_hook.h"
#include "logs/log.h"
#include "runtime/runtime.h"
#include "shell/application.h"
#include "shell/glib_log.h"
#include "startup/shutdown.h"
#include "startup/splash.h"
#include "state/app_state.h"

#include <glib.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

namespace tavrin {

namespace {

constexpr std::size_t CONTEXT_STACK = 8 * 1024 * 1024;

// The context is made on a thread with an 8 MiB stack, as a large generated context needs.
app::Context make_context_on_big_stack() {
  struct Job {
    std::optional<app::Context> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        try {
          static_cast<Job*>(data)->context = app::make_context(app::embedded_assets());
        } catch (...) {
          std::fputs("the generated application context panicked during creation\n", stderr);
          std::_Exit(101);
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) lib::panic("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

// Where the crash log lives: the identifier's folder in the user's data directory, "logs".
std::optional<std::filesystem::path> log_dir(const app::Context& context) {
  const char* data = g_get_user_data_dir();
  if (!data || !*data) return std::nullopt;
  return std::filesystem::path(data) / context.identifier / "logs";
}

// A session's media ticket from the web service, in the session's terms. A plain function,
// not a coroutine lambda: g++ 12 mishandles captures of those.
boost::asio::awaitable<std::expected<audio::tts_stream::TtsStreamTicket, audio::tts_stream::SessionFailure>>
mint_media_ticket(std::shared_ptr<auth::AuthManager> manager, std::string event_id, std::string language) {
  auto minted = co_await manager->mint_tts_ticket(std::move(event_id), std::move(language));
  if (!minted) co_return std::unexpected(audio::tts_stream::SessionFailure{minted.error().message, minted.error().retryable});
  co_return audio::tts_stream::TtsStreamTicket{minted->ws_url,          minted->ticket,           minted->demand_ws_url,
                                               minted->demand_event_id, minted->demand_ticket,
                                               minted->demand_client_id, minted->provider};
}

std::expected<void, std::string> setup(shell::Application& app) {
  TLOG_INFO("app started");
  lib::APP_HANDLE.set(app.handle());
  if (std::optional<std::filesystem::path> dir = log_dir(app.context())) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    const std::filesystem::path crash_file = *dir / "crashes.jsonl";
    TLOG_INFO("crash log", logs::field("path", crash_file.string()));
    lib::CRASH_FILE.set(crash_file);
  }
  if (auto made = startup::create_splash(app); !made) return made;
  const auto created = std::chrono::steady_clock::now();
  startup::reveal_main_window(app.shared_from_this(), created);
  return {};
}

}  // namespace

int run(int argc, char** argv) {
  lib::install_panic_hook();
  logs::init_from_env();
  shell::install_glib_log_bridge();

  auto state = state::AppState::spawn();
  if (!state) lib::panic("spawn audio thread");

  shell::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  app::Context context = make_context_on_big_stack();
  auto app = shell::Application::create(std::move(context), options, argc, argv);
  if (!app) lib::panic("error while running corvane application: " + app.error());

  (*app)->state().manage(std::move(*state));
  const std::shared_ptr<state::AppState> managed = (*app)->state().get<state::AppState>();
  // The runtime of the task commands lives to the end of the process, which ends without
  // tearing it down.
  auto* runtime = new runtime::Runtime(runtime::RuntimeOptions{.worker_threads = 2, .name = "ipc"});
  // LAN senders and receivers of the running pipeline are tasks on the same runtime.
  audio::pipeline::dag::install_network(*new audio::netaudio::LanNeighbours(*runtime));
  auto manager = auth::AuthManager::create((*app)->handle());
  if (!manager) lib::panic("failed to initialize auth manager: " + manager.error());
  auto auth_state = std::make_shared<auth::AuthState>(auth::AuthState{std::move(*manager)});
  (*app)->state().manage(*auth_state);
  // Text-to-speech sessions take their media tickets from the account manager.
  audio::tts_stream::Runtime speech;
  speech.app_handle = (*app)->handle();
  speech.tasks = runtime;
  speech.mint_ticket = [manager = auth_state->manager](std::string event_id, std::string language) {
    return mint_media_ticket(manager, std::move(event_id), std::move(language));
  };
  if (auto ready = audio::tts_stream::init(std::move(speech)); !ready) lib::panic(ready.error());
  auto dispatcher =
      std::make_shared<ipc::Dispatcher>(ipc::Services{managed, (*app)->handle(), runtime, std::move(auth_state)});
  (*app)->set_command_handler([dispatcher](shell::Invocation call, shell::Responder responder) {
    ipc::Invocation invocation{std::move(call.command), std::move(call.args), [responder](ipc::Answer answer) mutable {
                                 if (answer) {
                                   responder.resolve(*answer);
                                 } else {
                                   responder.reject(answer.error());
                                 }
                               }};
    return dispatcher->dispatch(invocation);
  });
  (*app)->add_shutdown_step([managed] { startup::stop_pipeline_before_exit(*managed); });
  const int status = (*app)->run(setup);
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached threads (the control thread among them) end with the process, not before it.
  std::_Exit(status);
}

}  // namespace tavrin
