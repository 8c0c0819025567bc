// The headless command runner. It starts the core the application starts (the "audio" control
// thread, the task runtime with the LAN network, the account manager, the text-to-speech runtime,
// the log ring and the crash log) and hands each request line to the application's own command
// gate and dispatcher, so that a command takes the path it takes from the page.
//
// Requests, one per line on standard input: {"id": ANY, "cmd": NAME, "args": {...}} ("args" may
// be left out). Answers, one line each: {"id": ID, "ok": VALUE} or {"id": ID, "error": TEXT}, in
// the order the commands finish; events {"event": NAME, "payload": ...} in the order emitted.
// A line that is no request is answered with an error (its id, when it has one) and the runner
// goes on. At the end of input the runner waits for the answers still due; then, or at SIGTERM
// or SIGINT at any time, it stops the pipeline (recordings are finalised) and exits 0.
//
// The main thread stands for the desktop event loop: requests are read on a thread of their own
// and dispatched on the main thread in arrival order, as the shell does with the page's calls.

#include "tools/engine/serve.h"

#include "app/context.h"
#include "app/permissions.h"
#include "audio/plugins/main_thread.h"
#include "ipc/dispatch.h"
#include "json/command_args.h"
#include "json/failure.h"
#include "json/parse.h"
#include "lib/panic_hook.h"
#include "logs/console_sink.h"
#include "logs/log.h"
#include "startup/core.h"
#include "startup/shutdown.h"
#include "state/app_state.h"
#include "tools/engine/printing_app_handle.h"

#include <fmt/format.h>

#include <signal.h>
#include <atomic>
#include <chrono>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tavrin::tools {

namespace {

constexpr int USAGE = 2;

struct Progress {
  std::atomic<bool> input_ended{false};
  std::atomic<bool> terminated{false};
  std::atomic<long> pending{0};  // requests dispatched and not yet answered
};

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string answer_line(const nlohmann::json& id, const ipc::Answer& answer) {
  if (answer) {
    return fmt::format(R"({{"id":{},"ok":{}}})", dump(id),
                       answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  return fmt::format(R"({{"id":{},"error":{}}})", dump(id), dump(answer.error()));
}

// One request line, on the main thread.
void handle_line(const std::string& line, ipc::Dispatcher& dispatcher, PrintingAppHandle& out,
                 const std::shared_ptr<Progress>& progress) {
  std::optional<json::RepeatedKey> repeated;
  auto parsed = json::parse(line, repeated);
  if (!parsed) {
    out.write_line(answer_line(nullptr, std::unexpected("invalid request: " + parsed.error())));
    return;
  }
  if (!parsed->is_object()) {
    out.write_line(answer_line(nullptr, std::unexpected(std::string("invalid request: not a JSON object"))));
    return;
  }
  nlohmann::json id = parsed->contains("id") ? (*parsed)["id"] : nlohmann::json();
  // A key repeated inside the arguments is the command's argument error (below); anywhere else
  // the request is ambiguous.
  if (repeated && (repeated->path.empty() || repeated->path.front() != "args")) {
    out.write_line(answer_line(id, std::unexpected("invalid request: " + json::duplicate_field(repeated->key))));
    return;
  }
  const auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) {
    out.write_line(answer_line(id, std::unexpected(std::string(R"(invalid request: no "cmd" text)"))));
    return;
  }
  nlohmann::json args = nlohmann::json::object();
  if (const auto given = parsed->find("args"); given != parsed->end() && !given->is_null()) {
    if (!given->is_object()) {
      out.write_line(answer_line(id, std::unexpected(std::string(R"(invalid request: "args" is not an object)"))));
      return;
    }
    args = std::move(*given);
  }
  std::string command = cmd->get<std::string>();
  // The page's calls come from window "main", a page of the program's own.
  if (auto allowed = app::gate(app::main_window_access(), command, {"main", true}); !allowed) {
    out.write_line(answer_line(id, std::unexpected(allowed.error())));
    return;
  }
  if (repeated) {
    repeated->path.erase(repeated->path.begin());
    out.write_line(answer_line(id, std::unexpected(json::repeated_arg_failure(command, *repeated))));
    return;
  }
  progress->pending.fetch_add(1);
  ipc::Invocation invocation{command, std::move(args), [id, &out, progress](ipc::Answer answer) {
                               out.write_line(answer_line(id, answer));
                               progress->pending.fetch_sub(1);
                               out.wake();
                             }};
  if (!dispatcher.dispatch(invocation)) {
    invocation.respond(std::unexpected(fmt::format("Command {} not found", command)));
  }
}

int usage() {
  std::fputs("usage: tavrin-engine serve [--data-dir DIR]\n", stderr);
  return USAGE;
}

}  // namespace

int serve(int argc, char** argv) {
  std::optional<std::filesystem::path> data_dir;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc && *argv[i + 1] != '\0') {
      data_dir = std::filesystem::path(argv[++i]);
    } else {
      return usage();
    }
  }
  // Before any thread starts, so that every thread inherits the mask and only the waiter below
  // takes these signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  lib::install_panic_hook();
  logs::init_from_env(stderr);  // standard output carries the answers
  auto spawned = state::AppState::spawn();
  if (!spawned) lib::panic("spawn audio thread");
  const auto state = std::make_shared<state::AppState>(std::move(*spawned));
  const auto out = std::make_shared<PrintingAppHandle>();
  lib::APP_HANDLE.set(out);
  if (!data_dir) data_dir = startup::default_data_dir(app::identifier());
  auth::AuthManagerOptions auth_options;
  if (data_dir) {
    startup::use_crash_file(*data_dir);
    auth_options.store_path = *data_dir / "tavrin-auth.json";
  }
  startup::Core core = startup::start_core(out, std::move(auth_options));
  ipc::Dispatcher dispatcher(ipc::Services{state, out, core.runtime, std::move(core.auth), core.room_peers});
  TLOG_INFO("serving commands");

  const auto progress = std::make_shared<Progress>();
  std::thread([out, progress, &dispatcher] {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto posted = out->post_to_main_thread(
          [line, out, progress, &dispatcher] { handle_line(line, dispatcher, *out, progress); });
      if (!posted) break;
    }
    progress->input_ended.store(true);
    out->wake();
  }).detach();
  std::thread([stop_signals, out, progress, state] {
    int taken = 0;
    sigwait(&stop_signals, &taken);
    progress->terminated.store(true);
    out->wake();
    // The main thread ends the program. Held by a plugin's teardown it cannot: this thread
    // stops the pipeline (its recordings are finalised) and ends it instead.
    while (!audio::plugins::main_thread::held()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    startup::stop_pipeline_before_exit(*state);
    end_without_main_thread(0);
  }).detach();

  out->serve(
      [&] { return progress->terminated.load() || (progress->input_ended.load() && progress->pending.load() == 0); });
  // The main thread goes on serving while the pipeline stops: hosted plugins are torn down there.
  serve_while(*out, [&] { startup::stop_pipeline_before_exit(*state); });
  TLOG_INFO("serving ended");
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached threads (the control thread and the request reader among them) end with the process.
  std::_Exit(0);
}

}  // namespace tavrin::tools
