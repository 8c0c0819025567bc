#pragma once

// What the shell's own files share behind the application object: its state, the window
// records and the main-loop posting. Main thread unless a member says otherwise.

#include "shell/application.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::shell {

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const noexcept {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

// Queues a task on the main loop, after whatever runs now; whatever escapes it is a panic.
void post(std::function<void()> task);

// A button press on a window's page, as the desktop reported it.
struct Press {
  guint button = 0;
  guint32 time = 0;
  int x_root = 0;
  int y_root = 0;
};

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void(LoadPhase)> on_load;
  // The latest press on the page: a window move the page asks for takes its button and time.
  std::optional<Press> last_press;
};

// Called for each window as it is made, before it is first shown.
using WindowHook = std::function<void(Window&, const app::WindowDefinition&)>;

struct Application::Impl {
  app::Context context;
  Options options;
  ManagedState managed;
  std::string run_key = make_run_key();
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;  // main thread only
  std::map<std::string, GtkWidget*, std::less<>> native_windows;        // page-less; main thread only
  std::mutex handler_mutex;
  CommandHandler handler;  // guarded by handler_mutex
  // Page calls that came before the handler was installed, answered once it is.
  std::vector<std::pair<Invocation, Responder>> held_calls;  // guarded by handler_mutex
  // Set up before the loop runs; read on the main thread.
  std::map<std::string, PluginHandler, std::less<>> plugins;
  std::vector<WindowHook> window_hooks;
  std::vector<std::string> page_scripts;  // injected into application pages after the bridge
  std::atomic<bool> restart{false};
  std::mutex shutdown_mutex;
  std::vector<std::function<void()>> shutdown_steps;  // guarded by shutdown_mutex
  std::atomic<bool> quitting{false};
  std::atomic<int> exit_status{0};
  bool loop_running = false;
  std::atomic<bool> loop_ended{false};
  std::weak_ptr<Application> self;

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
};

// Page-less windows by label (native_windows.cpp); main thread.
namespace native_windows {
std::expected<void, std::string> create(Application::Impl& impl, commands::WindowRequest request);
bool focus(Application::Impl& impl, std::string_view label);
bool set_inner_size(Application::Impl& impl, std::string_view label, double width, double height);
bool request_close(Application::Impl& impl, std::string_view label);
std::optional<double> scale_factor(Application::Impl& impl, std::string_view label);
std::optional<commands::PixelSize> inner_size(Application::Impl& impl, std::string_view label);
std::optional<commands::PixelSize> outer_size(Application::Impl& impl, std::string_view label);
std::expected<commands::NativeWindow, std::string> native(Application::Impl& impl, std::string_view label);
}  // namespace native_windows

// The application scheme: answers each request from the asset table.
void serve_scheme(WebKitURISchemeRequest* request, gpointer impl);

// Connects the page bridge of `window`'s content manager: every message goes through the run's
// key, the origin check and the command gate before a handler sees it.
void connect_script_messages(Application::Impl& impl, Window& window, WebKitUserContentManager* content);

}  // namespace tavrin::shell
