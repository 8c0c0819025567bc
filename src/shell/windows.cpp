/*
 * Creates the application's windows, each a GTK window around one web view, and acts on them by
 * label. create_window prepares the scripts and message channel, builds the widgets, runs the
 * window hooks, shows the window, starts the page and files the record. Destroying a window posts
 * the removal of its record, and removing the last one quits the application. Methods that change
 * a window later do so in a posted closure that looks the label up again.
 */
#include "logs/log.h"
#include "shell/application_impl.h"
#include "shell/bridge.h"
#include "shell/external.h"

#include <fmt/format.h>

#include <string>

namespace tavrin::shell {

namespace {

// Application windows stay on the application's origin: other navigations are refused, and
// web links the user follows go to the system's browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Other decision types go to WebKit's default handling. The cast below is valid only for these
  // two.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  TLOG_DEBUG("navigation policy", logs::field("uri", uri),
             logs::field("new_window", type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION));
  // A request for a new window is refused even for an application URI, since only plain
  // navigations pass here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_uri(uri) || uri == "about:blank")) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  TLOG_WARN("navigation refused", logs::field("uri", uri));
  const bool web = uri.starts_with("http://") || uri.starts_with("https://");
  // The user gesture is required so that a script cannot open the browser on its own.
  if (web && webkit_navigation_action_is_user_gesture(action)) {
    if (auto opened = open_externally(uri); !opened) {
      TLOG_WARN("cannot open link in the browser", logs::field("error", opened.error()));
    }
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // The handler is set separately by set_page_load_handler, so it may be missing. Redirects and
  // commits are not passed on.
  if (!window->on_load) return;
  if (event == WEBKIT_LOAD_STARTED) window->on_load(LoadPhase::Started);
  if (event == WEBKIT_LOAD_FINISHED) window->on_load(LoadPhase::Finished);
}

// TRUE stops GTK from destroying the window when the user closes it. close_window still works, as
// it destroys the widget without a delete-event.
gboolean refuse_delete(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

// Noted before the page sees the press; the page handles it as usual.
gboolean note_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  // For a double click GDK also sends a GDK_2BUTTON_PRESS event; skipping it leaves the plain
  // press on record.
  if (event->type == GDK_BUTTON_PRESS) {
    static_cast<Window*>(data)->last_press =
        Press{event->button, event->time, static_cast<int>(event->x_root), static_cast<int>(event->y_root)};
  }
  return FALSE;
}

}  // namespace

std::expected<void, std::string> Application::create_window(const app::WindowDefinition& def) {
  if (impl_->find(def.label)) return std::unexpected(fmt::format("a window labelled {} already exists", def.label));
  auto window = std::make_unique<Window>();
  // The signal handlers keep this raw pointer. It stays valid when the unique_ptr moves into the
  // windows map, as the Window itself does not move.
  Window* w = window.get();
  w->label = def.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The script is built with the run key that read_call is later given. The allow list and the
  // top-frame setting keep it out of subframes and of pages from other origins.
  const std::string script = bridge_script(impl_->run_key);
  const std::string origin_glob = std::string(ORIGIN) + "/*";
  const char* allow[] = {origin_glob.c_str(), nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  for (const std::string& page_script : impl_->page_scripts) {
    WebKitUserScript* extra = webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, extra);
    webkit_user_script_unref(extra);
  }
  // Connected before the view exists, so no message from the page can come too early.
  connect_script_messages(*impl_, *w, content);

  // The context and content manager can be given only at construction. The view then holds its own
  // reference to the manager, and ours is dropped.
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
  // GTK sizes a window that cannot be resized by what its content requests and ignores the default
  // size, so the size is requested outright.
  if (!def.resizable) gtk_widget_set_size_request(w->window, def.width, def.height);
  if (!def.closable) g_signal_connect(w->window, "delete-event", G_CALLBACK(refuse_delete), nullptr);
  // The visual must be chosen before the window is realized. Where the screen has no RGBA visual,
  // the window keeps its usual one. The window and the view each paint a background, so both are
  // dealt with.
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
  // The GdkWindow that takes these functions exists only once the widget is realized, so the mask
  // waits on the heap until then. A closable window of fixed size that cannot be minimized or
  // maximized gets move and close.
  g_signal_connect_data(
      w->window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
        gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(*static_cast<int*>(data)));
      }),
      functions, +[](gpointer data, GClosure*) { delete static_cast<int*>(data); }, GConnectFlags{});

  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(note_press), w);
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
        // Copied because the binding is freed with the signal connection, which may happen before
        // the posted closure runs.
        const std::string label = b->label;
        // The Window record goes once GTK is done with the widgets.
        post([impl, label] {
          impl->windows.erase(label);
          if (impl->windows.empty()) {
            if (auto self = impl->self.lock()) self->quit(impl->exit_status.load());
          }
        });
      }),
      new DestroyBinding{impl_.get(), def.label},
      +[](gpointer data, GClosure*) { delete static_cast<DestroyBinding*>(data); }, GConnectFlags{});

  // Showing a window does not show its children, so the view is shown by itself.
  gtk_widget_show(GTK_WIDGET(w->view));
  // Hooks run once the widgets exist but before the window is shown, so they can still change its
  // size and place unseen.
  for (const WindowHook& hook : impl_->window_hooks) hook(*w, def);
  if (def.visible) gtk_widget_show(w->window);
  // The entry page is opened at its folder, so the router starts on the route "/".
  std::string url = def.url;
  // "index.html" becomes "" and "settings/index.html" becomes "settings/", while "myindex.html"
  // stays as it is because of the slash in the test.
  if (url == "index.html" || url.ends_with("/index.html"))
    url.resize(url.size() - std::string_view("index.html").size());
  webkit_web_view_load_uri(w->view, (std::string(ORIGIN) + "/" + url).c_str());
  impl_->windows.emplace(def.label, std::move(window));
  return {};
}

bool Application::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

void Application::set_page_load_handler(std::string_view label, std::function<void(LoadPhase)> handler) {
  // Needs the window to exist already; for an unknown label the handler is dropped.
  if (Window* w = impl_->find(label)) w->on_load = std::move(handler);
}

std::optional<Monitor> Application::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return std::nullopt;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  // The size is in application pixels, with the scale apart: 1920 wide at scale 2 is 3840 device
  // pixels.
  return Monitor{geometry.width, geometry.height, gdk_monitor_get_scale_factor(monitor)};
}

void Application::show_window(std::string label) {
  Impl* impl = impl_.get();
  post([impl, label = std::move(label)] {
    // Looked up when the closure runs, since the window may have been destroyed after the call.
    if (Window* w = impl->find(label)) gtk_widget_show(w->window);
  });
}

void Application::focus_window(std::string label) {
  Impl* impl = impl_.get();
  post([impl, label = std::move(label)] {
    // Presenting also shows a window that is still hidden.
    if (Window* w = impl->find(label)) gtk_window_present(GTK_WINDOW(w->window));
  });
}

void Application::set_window_background(std::string label, std::string css_colour) {
  Impl* impl = impl_.get();
  post([impl, label = std::move(label), css_colour = std::move(css_colour)] {
    Window* w = impl->find(label);
    GdkRGBA colour{};
    if (!w || !gdk_rgba_parse(&colour, css_colour.c_str())) return;
    webkit_web_view_set_background_color(w->view, &colour);
    GtkCssProvider* provider = gtk_css_provider_new();
    gchar* text = gdk_rgba_to_string(&colour);
    // The rule is built from the parsed colour, not from the given text, so only a colour can get
    // into the CSS: "#ff0000" arrives as "rgb(255,0,0)".
    const std::string css = fmt::format("window {{ background-color: {}; }}", text);
    g_free(text);
    if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr)) {
      gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_object_unref(provider);
  });
}

void Application::close_window(std::string label) {
  Impl* impl = impl_.get();
  post([impl, label = std::move(label)] {
    // This emits "destroy", whose handler in create_window removes the record and may quit the
    // application.
    if (Window* w = impl->find(label)) gtk_widget_destroy(w->window);
  });
}

void Application::evaluate_script(std::string label, std::string script, ScriptDone done) {
  Impl* impl = impl_.get();
  post([impl, label = std::move(label), script = std::move(script), done = std::move(done)]() mutable {
    Window* w = impl->find(label);
    if (!w) return;
    if (!done) {
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      return;
    }
    auto finished = +[](GObject* view, GAsyncResult* result, gpointer data) {
      // Takes back the heap copy made for the call below, so the callback is freed on either
      // return path.
      std::unique_ptr<ScriptDone> callback(static_cast<ScriptDone*>(data));
      GError* error = nullptr;
      JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
      if (!value) {
        std::string text = error ? error->message : "the script gave no value";
        if (error) g_error_free(error);
        (*callback)(std::unexpected(std::move(text)));
        return;
      }
      // The result is converted as JavaScript's String() would: a plain object arrives as "[object
      // Object]", so a script that wants structure must return JSON text.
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

}  // namespace tavrin::shell
