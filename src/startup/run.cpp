#include "startup/run.h"

#include "app/assets.h"
#include "app/context.h"
#include "audio/plugins/scan.h"
#include "ipc/dispatch.h"
#include "lib/panic_hook.h"
#include "logs/log.h"
#include "runtime/runtime.h"
#include "shell/application.h"
#include "shell/glib_log.h"
#include "shell/plugins/plugins.h"
#include "startup/core.h"
#include "startup/shutdown.h"
#include "startup/splash.h"
#include "state/app_state.h"

#include <glib.h>
#include <pthread.h>

#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

// Page calls go to the command table from here on.
void install_commands(shell::Application& app, std::shared_ptr<state::AppState> state, startup::Core core) {
  auto dispatcher = std::make_shared<ipc::Dispatcher>(ipc::Services{std::move(state), app.handle(), core.runtime,
                                                                    std::move(core.auth), core.room_peers,
                                                                    shell::plugins::updater_context(app)});
  app.set_command_handler([dispatcher](shell::Invocation call, shell::Responder responder) {
    ipc::Invocation invocation{std::move(call.command), std::move(call.args), [responder](ipc::Answer answer) mutable {
                                 if (answer) {
                                   responder.resolve(*answer);
                                 } else {
                                   responder.reject(answer.error());
                                 }
                               }};
    return dispatcher->dispatch(invocation);
  });
}

std::expected<void, std::string> setup(shell::Application& app, std::shared_ptr<state::AppState> state,
                                       startup::AccountStart account) {
  TLOG_INFO("app started");
  lib::APP_HANDLE.set(app.handle());
  if (std::optional<std::filesystem::path> dir = startup::default_data_dir(app.context().identifier))
    startup::use_crash_file(*dir);
  auto core = startup::start_account(app.handle(), std::move(account));
  if (!core) return std::unexpected(std::move(core.error()));
  app.state().manage(*core->auth);
  // Before any window work: the main page, loading since before the loop ran, finds its commands.
  startup::start_network(*core);
  install_commands(app, std::move(state), std::move(*core));
  if (auto made = startup::create_splash(app); !made) return made;
  const auto created = std::chrono::steady_clock::now();
  startup::reveal_main_window(app.shared_from_this(), created);
  return {};
}

}  // namespace

int run(int argc, char** argv) {
  // A plugin scan's child: one bundle opened, its answer written, nothing else started.
  if (const auto status = audio::plugins::scan::run_child_command(argc, argv)) return *status;
  lib::install_panic_hook();
  logs::init_from_env();
  shell::install_glib_log_bridge();

  auto state = state::AppState::spawn();
  if (!state) lib::panic("spawn audio thread");
  // The account manager's secret and root certificates are read while the window system starts.
  auto account = std::make_shared<startup::AccountStart>(startup::begin_account());

  // As started, for a restart: GTK takes its own options out of argv. The program is started
  // again from its path, not from /proc/self/exe, which names the old file once an update has
  // replaced it.
  std::vector<std::string> command_line(argv, argv + argc);
  std::error_code no_path;
  const std::string program = std::filesystem::read_symlink("/proc/self/exe", no_path).string();
  shell::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  app::Context context = make_context_on_big_stack();
  auto app = shell::Application::create(std::move(context), options, argc, argv);
  if (!app) lib::panic("error while running corvane application: " + app.error());

  shell::plugins::register_all(**app);
  (*app)->state().manage(std::move(*state));
  const std::shared_ptr<state::AppState> managed = (*app)->state().get<state::AppState>();
  (*app)->add_shutdown_step([managed] { startup::stop_pipeline_before_exit(*managed); });
  startup::end_on_stop_signals_while_main_thread_held(managed);
  const int status =
      (*app)->run([managed, account](shell::Application& a) { return setup(a, managed, std::move(*account)); });
  std::fflush(stdout);
  std::fflush(stderr);
  if ((*app)->restart_requested()) {
    std::vector<char*> args;
    for (std::string& arg : command_line) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execv(program.empty() ? "/proc/self/exe" : program.c_str(), args.data());
    TLOG_ERROR("cannot restart", logs::field("error", std::strerror(errno)));
  }
  // Detached threads (the control thread among them) end with the process, not before it.
  std::_Exit(status);
}

}  // namespace tavrin
