#include "shell/application.h"

#include "app/assets.h"
#include "lib/panic_hook.h"
#include "logs/log.h"
#include "shell/bridge.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::shell {

namespace {

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const noexcept {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

// Runs a task on the main loop; whatever escapes it is a panic, and the loop goes on.
gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (...) {
    lib::report_panic(lib::current_exception_text());
  }
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void post(std::function<void()> task) {
  // An idle source, not g_main_context_invoke: a task posted from a handler runs after it.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), delete_task);
}

}  // namespace

struct Responder::State {
  WebKitScriptMessageReply* reply = nullptr;  // owned reference
  JSCContext* js = nullptr;                   // owned reference
  std::string command;
  std::atomic<bool> answered{false};

  void answer(std::string text) {
    if (answered.exchange(true)) return;
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = js;
    reply = nullptr;
    js = nullptr;
    post([r, c, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(c, text.c_str());
      webkit_script_message_reply_return_value(r, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  ~State() {
    if (!answered.load()) answer(error_reply(fmt::format("Command {} was not answered", command)));
  }
};

void Responder::resolve(const nlohmann::json& value) { state_->answer(ok_reply(value)); }
void Responder::resolve_text(std::string reply) { state_->answer(std::move(reply)); }
void Responder::reject(std::string_view text) { state_->answer(error_reply(text)); }

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void(LoadPhase)> on_load;
};

struct Application::Impl {
  app::Context context;
  Options options;
  ManagedState managed;
  std::string run_key = make_run_key();
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;  // main thread only
  std::mutex handler_mutex;
  CommandHandler handler;  // guarded by handler_mutex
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

namespace {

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
    try {
      auto app = app_.lock();
      return app && app->emit(name, nlohmann::ordered_json::parse(payload_json));
    } catch (...) {
      return false;
    }
  }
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

 private:
  std::weak_ptr<Application> app_;
};

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<app::ServedAsset> served;
  if (is_app_uri(uri) && impl->context.assets) served = app::serve(*impl->context.assets, app_path(uri));
  if (!served) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", std::string(uri).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::vector<std::uint8_t>(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                             body);
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  const std::string type(served->media_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The page's fetch sees only these headers; no content security policy is added.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(length).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

struct ViewBinding {
  Application::Impl* impl;
  Window* window;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* binding = static_cast<ViewBinding*>(data);
  Application::Impl* impl = binding->impl;
  const char* view_uri = webkit_web_view_get_uri(binding->window->view);
  std::string text;
  if (jsc_value_is_string(message)) {
    char* raw = jsc_value_to_string(message);
    text = raw ? raw : "";
    g_free(raw);
  }
  auto state = std::make_shared<Responder::State>();
  state->reply = webkit_script_message_reply_ref(reply);
  state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  std::expected<Call, std::string> call = read_call(text, view_uri ? view_uri : "", impl->run_key);
  if (!call) {
    TLOG_WARN("page call refused", logs::field("window", binding->window->label), logs::field("reason", call.error()));
    state->answer(error_reply(call.error()));
    return TRUE;
  }
  state->command = call->command;
  // read_call has refused every page outside the application's origin.
  static const app::ResolvedAccess no_grants;
  const app::ResolvedAccess& access = impl->context.access ? *impl->context.access : no_grants;
  if (auto allowed = app::gate(access, call->command, {binding->window->label, true}); !allowed) {
    TLOG_WARN("page call refused", logs::field("window", binding->window->label), logs::field("reason", allowed.error()));
    state->answer(error_reply(allowed.error()));
    return TRUE;
  }
  CommandHandler handler;
  {
    std::lock_guard lock(impl->handler_mutex);
    handler = impl->handler;
  }
  Responder responder(state);
  if (!handler) {
    responder.reject(fmt::format("Command {} not found", call->command));
    return TRUE;
  }
  try {
    std::string command = call->command;
    if (!handler(Invocation{binding->window->label, std::move(call->command), std::move(call->args)}, responder)) {
      responder.reject(fmt::format("Command {} not found", command));
    }
  } catch (...) {
    lib::report_panic(lib::current_exception_text());
  }
  return TRUE;
}

void open_externally(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    TLOG_WARN("cannot open link in the browser", logs::field("error", error ? error->message : "unknown"));
    if (error) g_error_free(error);
  }
}

// Application windows stay on the application's origin: other navigations are refused, and
// web links the user follows go to the system's browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  TLOG_DEBUG("navigation policy", logs::field("uri", uri), logs::field("new_window", type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_uri(uri) || uri == "about:blank")) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  TLOG_WARN("navigation refused", logs::field("uri", uri));
  const bool web = uri.starts_with("http://") || uri.starts_with("https://");
  if (web && webkit_navigation_action_is_user_gesture(action)) open_externally(uri);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (!window->on_load) return;
  if (event == WEBKIT_LOAD_STARTED) window->on_load(LoadPhase::Started);
  if (event == WEBKIT_LOAD_FINISHED) window->on_load(LoadPhase::Finished);
}

gboolean refuse_delete(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

GdkPixbuf* icon_pixbuf(const app::Icon& icon) {
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4) || icon.rgba.empty()) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                icon.width * 4);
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
  if (!gtk_init_check(&argc, &argv)) return std::unexpected("cannot open the display");
  std::shared_ptr<Application> app(new Application(std::move(context), options));
  Impl& impl = *app->impl_;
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
  std::lock_guard lock(impl_->handler_mutex);
  impl_->handler = std::move(handler);
}

std::expected<void, std::string> Application::create_window(const app::WindowDefinition& def) {
  if (impl_->find(def.label)) return std::unexpected(fmt::format("a window labelled {} already exists", def.label));
  auto window = std::make_unique<Window>();
  Window* w = window.get();
  w->label = def.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_script(impl_->run_key);
  const std::string origin_glob = std::string(ORIGIN) + "/*";
  const char* allow[] = {origin_glob.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(MESSAGE_HANDLER).c_str(),
                                                                         nullptr);
  auto* binding = new ViewBinding{impl_.get(), w};
  g_signal_connect_data(content, "script-message-with-reply-received::tavrin", G_CALLBACK(on_script_message), binding,
                        +[](gpointer data, GClosure*) { delete static_cast<ViewBinding*>(data); },
                        GConnectFlags{});

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                         "user-content-manager", content, "is-controlled-by-automation",
                                         impl_->options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_set_title(gw, def.title.c_str());
  gtk_window_set_default_size(gw, def.width, def.height);
  gtk_window_set_decorated(gw, def.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(gw, def.resizable ? TRUE : FALSE);
  gtk_window_set_deletable(gw, def.closable ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(gw, def.skip_taskbar ? TRUE : FALSE);
  if (def.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (!def.resizable) gtk_widget_set_size_request(w->window, def.width, def.height);
  if (!def.closable) g_signal_connect(w->window, "delete-event", G_CALLBACK(refuse_delete), nullptr);
  if (def.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, visual);
    gtk_widget_set_app_paintable(w->window, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  const bool minimizable = def.minimizable;
  const bool maximizable = def.maximizable;
  const bool closable = def.closable;
  const bool resizable = def.resizable;
  auto* functions = new int((resizable ? GDK_FUNC_RESIZE : 0) | GDK_FUNC_MOVE | (minimizable ? GDK_FUNC_MINIMIZE : 0) |
                            (maximizable ? GDK_FUNC_MAXIMIZE : 0) | (closable ? GDK_FUNC_CLOSE : 0));
  g_signal_connect_data(w->window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                          gdk_window_set_functions(gtk_widget_get_window(widget),
                                                   static_cast<GdkWMFunction>(*static_cast<int*>(data)));
                        }),
                        functions, +[](gpointer data, GClosure*) { delete static_cast<int*>(data); }, GConnectFlags{});

  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  // A page (or WebDriver) that closes itself closes its window.
  g_signal_connect_swapped(w->view, "close", G_CALLBACK(gtk_widget_destroy), w->window);
  struct DestroyBinding {
    Impl* impl;
    std::string label;
  };
  g_signal_connect_data(
      w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* b = static_cast<DestroyBinding*>(data);
        Impl* impl = b->impl;
        const std::string label = b->label;
        // The Window record goes once GTK is done with the widgets.
        post([impl, label] {
          impl->windows.erase(label);
          if (impl->windows.empty()) {
            if (auto self = impl->self.lock()) self->quit(impl->exit_status.load());
          }
        });
      }),
      new DestroyBinding{impl_.get(), def.label}, +[](gpointer data, GClosure*) { delete static_cast<DestroyBinding*>(data); },
      GConnectFlags{});

  gtk_widget_show(GTK_WIDGET(w->view));
  if (def.visible) gtk_widget_show(w->window);
  // The entry page is opened at its folder, so the router starts on the route "/".
  std::string url = def.url;
  if (url == "index.html" || url.ends_with("/index.html")) url.resize(url.size() - std::string_view("index.html").size());
  webkit_web_view_load_uri(w->view, (std::string(ORIGIN) + "/" + url).c_str());
  impl_->windows.emplace(def.label, std::move(window));
  return {};
}

bool Application::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

void Application::set_page_load_handler(std::string_view label, std::function<void(LoadPhase)> handler) {
  if (Window* w = impl_->find(label)) w->on_load = std::move(handler);
}

std::optional<Monitor> Application::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return std::nullopt;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  return Monitor{geometry.width, geometry.height, gdk_monitor_get_scale_factor(monitor)};
}

void Application::show_window(std::string label) {
  Impl* impl = impl_.get();
  post([impl, label = std::move(label)] {
    if (Window* w = impl->find(label)) gtk_widget_show(w->window);
  });
}

void Application::focus_window(std::string label) {
  Impl* impl = impl_.get();
  post([impl, label = std::move(label)] {
    if (Window* w = impl->find(label)) gtk_window_present(GTK_WINDOW(w->window));
  });
}

void Application::close_window(std::string label) {
  Impl* impl = impl_.get();
  post([impl, label = std::move(label)] {
    if (Window* w = impl->find(label)) gtk_widget_destroy(w->window);
  });
}

void Application::evaluate_script(std::string label, std::string script, ScriptDone done) {
  Impl* impl = impl_.get();
  post([impl, label = std::move(label), script = std::move(script), done = std::move(done)]() mutable {
    Window* w = impl->find(label);
    if (!w) return;
    if (!done) {
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
      return;
    }
    auto finished = +[](GObject* view, GAsyncResult* result, gpointer data) {
      std::unique_ptr<ScriptDone> callback(static_cast<ScriptDone*>(data));
      GError* error = nullptr;
      JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
      if (!value) {
        std::string text = error ? error->message : "the script gave no value";
        if (error) g_error_free(error);
        (*callback)(std::unexpected(std::move(text)));
        return;
      }
      char* text = jsc_value_to_string(value);
      std::string out = text ? text : "";
      g_free(text);
      g_object_unref(value);
      (*callback)(std::move(out));
    };
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, finished, new ScriptDone(std::move(done)));
  });
}

void Application::run_on_main_thread(std::function<void()> task) { post(std::move(task)); }

std::expected<void, std::string> Application::post_to_main_thread(std::function<void()> task) {
  if (impl_->loop_ended.load()) return std::unexpected(std::string("the desktop event loop has ended"));
  post(std::move(task));
  return {};
}

std::expected<void, std::string> Application::dispatch_to_main_thread(std::function<void()> task) {
  if (impl_->loop_ended.load()) return std::unexpected(std::string("the desktop event loop has ended"));
  if (g_main_context_is_owner(g_main_context_default())) {
    try {
      task();
    } catch (...) {
      lib::report_panic(lib::current_exception_text());
    }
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
  post([impl, script = std::move(script)] {
    for (auto& [label, w] : impl->windows) {
      const char* uri = webkit_web_view_get_uri(w->view);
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

void Application::quit(int status) {
  if (impl_->quitting.exchange(true)) return;
  impl_->exit_status = status;
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(impl_->shutdown_mutex);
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
    post([impl] {
      if (impl->loop_running) gtk_main_quit();
    });
  }).detach();
}

int Application::run(std::function<std::expected<void, std::string>(Application&)> setup) {
  for (const app::WindowDefinition& def : impl_->context.windows) {
    if (auto made = create_window(def); !made) lib::panic(made.error());
  }
  post([this, setup = std::move(setup)] {
    if (auto done = setup(*this); !done) lib::panic(done.error());
  });
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  impl_->loop_ended.store(true);
  return impl_->exit_status.load();
}

commands::SharedAppHandle Application::handle() { return std::make_shared<ShellAppHandle>(weak_from_this()); }

}  // namespace tavrin::shell
