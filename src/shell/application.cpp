/*
 * Runs the GTK main loop and funnels work from other threads onto it. A task goes through post()
 * as a one-shot GLib source; on_main() adds a blocking wait on top, and ShellAppHandle uses that
 * for window calls that need an answer. Shared state sits in Impl, whose raw address is given to
 * GTK and WebKit callbacks, while handles keep only a weak reference to the application. The order
 * is create(), then handlers and plugins, then run(). quit() runs the shutdown steps on a separate
 * thread before it stops the loop, and from then on loop_ended makes the checked posting calls
 * refuse work.
 */
#include "shell/application.h"

#include "lib/panic_hook.h"
#include "logs/log.h"
#include "shell/application_impl.h"
#include "shell/bridge.h"

#include <fmt/format.h>
#include <glib-unix.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

namespace tavrin::shell {

namespace {

// Runs a task on the main loop; whatever escapes it is a panic, and the loop goes on.
gboolean run_task(gpointer data) {
  // GLib calls this through C frames, which an exception must not cross, so everything is caught
  // here.
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (...) {
    lib::report_panic(lib::current_exception_text());
  }
  // Removing the source makes the task run once; GLib then calls delete_task, which frees the heap
  // copy. The task must not be deleted here as well.
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// May be called from any thread. GLib owns the heap copy once it is queued. Default priority,
// rather than the lower idle one, puts tasks level with ordinary events, so a busy loop does not
// starve them, and tasks of equal priority run in the order they were posted.
void post(std::function<void()> task) {
  // An idle source, not g_main_context_invoke: a task posted from a handler runs after it.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), delete_task);
}

namespace {

// Runs `work` on the main thread (at once when called there) and waits for its answer; `fallback`
// when the loop cannot take it or gives no answer in time.
template <typename T, typename F>
T on_main(Application& app, F work, T fallback) {
  // Shared between the waiting caller and the task, because the caller may give up after five
  // seconds and return while the task is still queued. The late task then writes its value into an
  // Answer that nobody reads, not into a dead stack frame.
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
  };
  auto answer = std::make_shared<Answer>();
  Application::Impl* impl = &app.internals();
  auto posted = app.dispatch_to_main_thread([answer, impl, work = std::move(work)]() mutable {
    // The work runs before the lock is taken, so a slow GTK call does not stop the waiter from
    // timing out. If it throws, no value is ever set, and the caller gets the fallback when the
    // wait runs out.
    T value = work(*impl);
    std::lock_guard lock(answer->mutex);
    answer->value.emplace(std::move(value));
    answer->ready.notify_all();
  });
  if (!posted) return fallback;
  std::unique_lock lock(answer->mutex);
  // When dispatch ran the task inline, the value is already there and the predicate ends the wait
  // at once. The result of wait_for is not needed: the value is checked next, still under the
  // lock.
  answer->ready.wait_for(lock, std::chrono::seconds(5), [&] { return answer->value.has_value(); });
  return answer->value ? std::move(*answer->value) : fallback;
}

// Lets components reach the application without keeping it alive: each call locks the weak
// reference for its own duration and reports failure once the application is gone. The overrides
// are noexcept, so whatever is thrown inside becomes false, an empty optional or an error text.
class ShellAppHandle final : public commands::AppHandle {
 public:
  explicit ShellAppHandle(std::weak_ptr<Application> app) : app_(std::move(app)) {}
  bool emit(std::string_view name, const nlohmann::json& payload) noexcept override {
    try {
      auto app = app_.lock();
      return app && app->emit(name, payload);
    } catch (...) {
      return false;
    }
  }
  // Read back as an ordered value, so the page gets the keys in the order they were written.
  bool emit_text(std::string_view name, std::string_view payload_json) noexcept override {
    // Malformed JSON makes parse throw, which ends as false with nothing queued.
    try {
      auto app = app_.lock();
      return app && app->emit(name, nlohmann::ordered_json::parse(payload_json));
    } catch (...) {
      return false;
    }
  }
  // Called on the main thread inside the loop, the task has already run when this returns;
  // post_to_main_thread defers it even there.
  std::expected<void, std::string> run_on_main_thread(std::function<void()> task) noexcept override {
    try {
      auto app = app_.lock();
      if (!app) return std::unexpected(std::string("the desktop event loop has ended"));
      return app->dispatch_to_main_thread(std::move(task));
    } catch (...) {
      return std::unexpected(lib::current_exception_text());
    }
  }
  std::expected<void, std::string> post_to_main_thread(std::function<void()> task) noexcept override {
    try {
      auto app = app_.lock();
      if (!app) return std::unexpected(std::string("the desktop event loop has ended"));
      return app->post_to_main_thread(std::move(task));
    } catch (...) {
      return std::unexpected(lib::current_exception_text());
    }
  }

  std::expected<void, std::string> create_window(commands::WindowRequest request) noexcept override {
    using Made = std::expected<void, std::string>;
    // The same error text covers an application that is gone, an ended loop and an answer that did
    // not come in time. In the last case the request is still queued and the window may appear
    // later.
    return window_call(
        [request = std::move(request)](Application::Impl& impl) mutable {
          return native_windows::create(impl, std::move(request));
        },
        Made(std::unexpected(std::string("the desktop event loop has ended"))));
  }
  bool focus_window(std::string_view label) noexcept override {
    // The label is copied into the closure because the task can outlive this call after a timeout,
    // when the caller's string_view may no longer point at anything. The other window calls below
    // do the same.
    return window_call(
        [label = std::string(label)](Application::Impl& impl) { return native_windows::focus(impl, label); }, false);
  }
  bool set_window_inner_size(std::string_view label, double width, double height) noexcept override {
    return window_call(
        [label = std::string(label), width, height](Application::Impl& impl) {
          return native_windows::set_inner_size(impl, label, width, height);
        },
        false);
  }
  bool request_window_close(std::string_view label) noexcept override {
    return window_call(
        [label = std::string(label)](Application::Impl& impl) { return native_windows::request_close(impl, label); },
        false);
  }
  std::optional<double> window_scale_factor(std::string_view label) noexcept override {
    return window_call(
        [label = std::string(label)](Application::Impl& impl) { return native_windows::scale_factor(impl, label); },
        std::optional<double>{});
  }
  std::optional<commands::PixelSize> window_inner_size(std::string_view label) noexcept override {
    return window_call(
        [label = std::string(label)](Application::Impl& impl) { return native_windows::inner_size(impl, label); },
        std::optional<commands::PixelSize>{});
  }
  std::optional<commands::PixelSize> window_outer_size(std::string_view label) noexcept override {
    return window_call(
        [label = std::string(label)](Application::Impl& impl) { return native_windows::outer_size(impl, label); },
        std::optional<commands::PixelSize>{});
  }
  std::expected<commands::NativeWindow, std::string> native_window(std::string_view label) noexcept override {
    using Native = std::expected<commands::NativeWindow, std::string>;
    return window_call(
        [label = std::string(label)](Application::Impl& impl) { return native_windows::native(impl, label); },
        Native(std::unexpected(std::string("the desktop event loop has ended"))));
  }

 private:
  template <typename F, typename T>
  T window_call(F work, T fallback) noexcept {
    try {
      // The strong reference is held through the wait, so Impl stays valid while on_main blocks.
      auto app = app_.lock();
      if (!app) return fallback;
      return on_main(*app, std::move(work), std::move(fallback));
    } catch (...) {
      return fallback;
    }
  }

  std::weak_ptr<Application> app_;
};

// Returns a new reference that the caller must release, or null when the pixels do not match the
// size. Four bytes per pixel are required: a 32 by 32 icon needs exactly 4096 bytes, in rows of
// 128. The separate empty test refuses a 0 by 0 icon, whose size would otherwise match.
GdkPixbuf* icon_pixbuf(const app::Icon& icon) {
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4) || icon.rgba.empty()) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                icon.width * 4);
  // The pixbuf keeps its own reference to the bytes, so only ours is dropped here.
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

Application::Application(app::Context context, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->context = std::move(context);
  impl_->options = options;
}

Application::~Application() = default;

std::expected<std::shared_ptr<Application>, std::string> Application::create(app::Context context, Options options,
                                                                              int& argc, char**& argv) {
  // Plugin editors need X11 window ids.
  gdk_set_allowed_backends("x11");
  // The backend choice above has to come before this call, which opens the display. The check
  // variant returns false where gtk_init would end the process, and it removes the arguments GTK
  // recognises from argc and argv.
  if (!gtk_init_check(&argc, &argv)) return std::unexpected("cannot open the display");
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Application> app(new Application(std::move(context), options));
  Impl& impl = *app->impl_;
  // A weak reference, since a strong one inside Impl would form a cycle and the application would
  // never be destroyed.
  impl.self = app;

  impl.web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(impl.web_context, std::string(SCHEME).c_str(), serve_scheme, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(SCHEME).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(SCHEME).c_str());

  if (options.automation) {
    webkit_web_context_set_automation_allowed(impl.web_context, TRUE);
    g_signal_connect(impl.web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, self->context.product_name.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          auto* s = static_cast<Impl*>(d);
                                          // The driver is given an existing view instead of a new
                                          // one: the "main" window if there is one, else the first
                                          // by label order, else none.
                                          if (Window* main = s->find("main")) return main->view;
                                          return s->windows.empty() ? nullptr : s->windows.begin()->second->view;
                                        }),
                                        self);
                     }),
                     &impl);
  }

  GdkPixbuf* icon = icon_pixbuf(impl.context.default_window_icon);
  if (icon) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  // GLib calls this from the main loop, not in signal context, so locking, allocating and starting
  // a thread are allowed. The source stays installed; a second signal during shutdown reaches
  // quit() and is ignored there.
  auto on_signal = +[](gpointer data) -> gboolean {
    if (auto self = static_cast<Impl*>(data)->self.lock()) self->quit(0);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, &impl);
  g_unix_signal_add(SIGINT, on_signal, &impl);
  return app;
}

const app::Context& Application::context() const noexcept { return impl_->context; }
ManagedState& Application::state() noexcept { return impl_->managed; }

void Application::set_command_handler(CommandHandler handler) {
  std::vector<std::pair<Invocation, Responder>> held;
  {
    std::lock_guard lock(impl_->handler_mutex);
    impl_->handler = handler;
    // Swapped out under the lock but answered after it is released, so a handler may call back
    // into the application without deadlocking on handler_mutex.
    held.swap(impl_->held_calls);
  }
  for (auto& [call, responder] : held) {
    try {
      // Copied first because the call is moved into the handler, and the refusal below still needs
      // the name. An empty handler refuses all held calls; one that throws is reported and the
      // next call still gets its turn.
      std::string command = call.command;
      if (!handler || !handler(std::move(call), responder))
        responder.reject(fmt::format("Command {} not found", command));
    } catch (...) {
      lib::report_panic(lib::current_exception_text());
    }
  }
}

void Application::run_on_main_thread(std::function<void()> task) { post(std::move(task)); }

std::expected<void, std::string> Application::post_to_main_thread(std::function<void()> task) {
  // The flag is set only after the loop returns, so tasks posted before run() are accepted and
  // wait for the loop to start.
  if (impl_->loop_ended.load()) return std::unexpected(std::string("the desktop event loop has ended"));
  post(std::move(task));
  return {};
}

std::expected<void, std::string> Application::dispatch_to_main_thread(std::function<void()> task) {
  if (impl_->loop_ended.load()) return std::unexpected(std::string("the desktop event loop has ended"));
  // A thread owns the context only while it iterates it. Before run() the main thread is not the
  // owner either, so a task dispatched then is queued, not run at once.
  if (g_main_context_is_owner(g_main_context_default())) {
    try {
      task();
    } catch (...) {
      lib::report_panic(lib::current_exception_text());
    }
    // Success means the task was run or queued, not that it succeeded; a throwing task gives the
    // same result on both paths.
    return {};
  }
  post(std::move(task));
  return {};
}

bool Application::emit(std::string_view event, const nlohmann::json& payload) {
  return emit_script(event_script(event, payload));
}

bool Application::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  return emit_script(event_script(event, payload));
}

bool Application::emit_script(std::string script) {
  Impl* impl = impl_.get();
  // The window map and the views belong to the main thread, so the finished script text travels
  // there. The return value therefore says that the event was queued, not that a page received it.
  post([impl, script = std::move(script)] {
    for (auto& [label, w] : impl->windows) {
      const char* uri = webkit_web_view_get_uri(w->view);
      // A view that has loaded nothing has no address, and a page from elsewhere must not receive
      // application events.
      if (!uri || !is_app_uri(uri)) continue;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
  return true;
}

void Application::add_shutdown_step(std::function<void()> step) {
  std::lock_guard lock(impl_->shutdown_mutex);
  impl_->shutdown_steps.push_back(std::move(step));
}

void Application::add_plugin(std::string prefix, PluginHandler handler) {
  // Registering a prefix again replaces its earlier handler. No lock guards the map, hence the
  // need to call this before run().
  impl_->plugins.insert_or_assign(std::move(prefix), std::move(handler));
}

void Application::restart() {
  // Set before quit(), and kept even if a quit is already under way: that shutdown then ends in a
  // restart, with the exit status of the first quit.
  impl_->restart.store(true);
  quit(0);
}

bool Application::restart_requested() const noexcept { return impl_->restart.load(); }

void Application::quit(int status) {
  // Only the first caller gets past this. After quit(2) and then quit(0), run() returns 2 and the
  // steps have run once.
  if (impl_->quitting.exchange(true)) return;
  impl_->exit_status = status;
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(impl_->shutdown_mutex);
    // A copy, so the steps run without the mutex and may take as long as they need. A step added
    // after this point is not run.
    steps = impl_->shutdown_steps;
  }
  TLOG_INFO("shutting down");
  Impl* impl = impl_.get();
  // The steps may wait (a recording is finalised by the audio thread); the loop keeps serving.
  std::thread([impl, steps = std::move(steps)] {
    for (const auto& step : steps) {
      try {
        step();
      } catch (...) {
        lib::report_panic(lib::current_exception_text());
      }
    }
    // gtk_main_quit has to be called on the main thread. loop_running is a plain bool because it
    // is touched only there.
    post([impl] {
      if (impl->loop_running) gtk_main_quit();
    });
  }).detach();
}

int Application::run(std::function<std::expected<void, std::string>(Application&)> setup) {
  for (const app::WindowDefinition& def : impl_->context.windows) {
    if (auto made = create_window(def); !made) lib::panic(made.error());
  }
  // Posted, so setup runs inside the loop, where the main thread owns the context and
  // dispatch_to_main_thread runs inline. Capturing this relies on the caller holding the
  // application until run() returns.
  post([this, setup = std::move(setup)] {
    if (auto done = setup(*this); !done) lib::panic(done.error());
  });
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  // Set as soon as the loop returns, so later window calls from other threads fail at once instead
  // of waiting five seconds for a loop that no longer turns.
  impl_->loop_ended.store(true);
  return impl_->exit_status.load();
}

commands::SharedAppHandle Application::handle() { return std::make_shared<ShellAppHandle>(weak_from_this()); }

}  // namespace tavrin::shell
