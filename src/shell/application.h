#pragma once

// The desktop shell on GTK 3 and WebKitGTK: the application object with the main loop, windows
// made from definitions, the application scheme serving the asset table, the page bridge, events
// to pages, main-thread dispatch, the managed state and an orderly quit.
//
// Made and run on the process's main thread. emit, run_on_main_thread, the window requests and
// quit may be called from any thread; everything that touches GTK happens on the main thread.

#include "app/context.h"
#include "commands/app_handle.h"
#include "shell/bridge.h"
#include "shell/managed_state.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::shell {

struct Options {
  // WebKitWebDriver may drive the views: automation allowed, views made under its control.
  bool automation = false;
};

struct Invocation {
  std::string window;  // label of the window whose page called
  std::string command;
  nlohmann::json args;
};

// Answers one invocation, once, from any thread. Dropped unanswered, it rejects the call.
class Responder {
 public:
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void resolve(const nlohmann::json& value);
  // Object keys in the order the value holds them.
  template <std::same_as<nlohmann::ordered_json> J>
  void resolve(const J& value) {
    resolve_text(ok_reply(value));
  }
  void reject(std::string_view text);

 private:
  void resolve_text(std::string reply);
  std::shared_ptr<State> state_;
};

// Receives every invocation that the command gate lets through, on the main thread. Returns
// whether it knows the command (and so answers it); the shell refuses the others, and every
// call while no handler is installed, with "Command {} not found".
using CommandHandler = std::function<bool(Invocation, Responder)>;

// Answers the commands of one shell plugin ("plugin:{prefix}|{command}", given the bare command
// name) on the main thread, after the command gate let them through. Returns whether it knows
// the command; the shell refuses the others with "Command {} not found".
using PluginHandler = std::function<bool(std::string_view command, const Invocation&, Responder)>;

enum class LoadPhase { Started, Finished };

// The completion value of a page script as text, or the text of what it threw.
using ScriptDone = std::function<void(std::expected<std::string, std::string>)>;

struct Monitor {
  int width;   // logical pixels
  int height;
  int scale;
};

class Application : public std::enable_shared_from_this<Application> {
 public:
  // Initialises GTK (X11 backend) and the web context; nullopt-like error text when no display
  // can be opened.
  static std::expected<std::shared_ptr<Application>, std::string> create(app::Context context, Options options,
                                                                         int& argc, char**& argv);
  ~Application();

  const app::Context& context() const noexcept;
  ManagedState& state() noexcept;
  // Page calls that came before the first handler wait for it and are handed to it here.
  void set_command_handler(CommandHandler handler);
  // Before run(): the plugin that answers "plugin:{prefix}|...". A prefix without a plugin goes
  // to the command handler like any other name.
  void add_plugin(std::string prefix, PluginHandler handler);

  // Main thread only.
  std::expected<void, std::string> create_window(const app::WindowDefinition& definition);
  bool has_window(std::string_view label) const;
  void set_page_load_handler(std::string_view label, std::function<void(LoadPhase)> handler);
  std::optional<Monitor> primary_monitor() const;

  // Any thread: carried out on the main thread; a missing window is skipped.
  void show_window(std::string label);
  void focus_window(std::string label);
  void close_window(std::string label);
  // Paints the window, and its page until the page draws itself, in `css_colour` (a CSS colour
  // such as "rgb(10, 10, 10)"); a colour that does not parse is skipped.
  void set_window_background(std::string label, std::string css_colour);
  // `done`, when given, runs on the main thread once the script has run.
  void evaluate_script(std::string label, std::string script, ScriptDone done = {});
  void run_on_main_thread(std::function<void()> task);
  // The same, run at once when called on the main thread; the task is dropped unrun, with an
  // error, once the main loop has ended.
  std::expected<void, std::string> dispatch_to_main_thread(std::function<void()> task);
  // Always queued, also from the main thread; dropped unrun, with an error, once the loop has
  // ended.
  std::expected<void, std::string> post_to_main_thread(std::function<void()> task);
  // Delivers the event to the listeners of every application page. False when it could not be
  // queued.
  bool emit(std::string_view event, const nlohmann::json& payload);
  // The same with the payload's keys in their own order.
  bool emit(std::string_view event, const nlohmann::ordered_json& payload);

  // Work to finish before the process ends (each runs once, in order, off the main thread, the
  // main loop still serving); then the loop quits. Runs on quit(), when the last window closes
  // and on SIGTERM or SIGINT.
  void add_shutdown_step(std::function<void()> step);
  void quit(int status = 0);
  // The same, and the process starts itself again once the loop has ended (see restart_requested).
  void restart();
  bool restart_requested() const noexcept;

  // Creates the windows of the context, runs `setup` once the loop is ready and serves the loop
  // until quit. A failing setup is fatal: reported as a panic carrying its text. Returns the
  // exit status.
  int run(std::function<std::expected<void, std::string>(Application&)> setup);

  // The handle the core's components emit through.
  commands::SharedAppHandle handle();

  struct Impl;
  // The shell's own state, for its plugins.
  Impl& internals() noexcept { return *impl_; }

 private:
  Application(app::Context context, Options options);
  bool emit_script(std::string script);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::shell
