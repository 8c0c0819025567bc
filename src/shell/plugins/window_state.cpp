// Window geometry kept across runs: the size, position and maximized state of each window but
// the splash, in ".window-state.json" of the application's configuration folder. Restored as a
// window is made, before it is first shown; written when the window goes and when the process
// ends. The page has no commands here.

#include "kvstore/store_file.h"
#include "logs/log.h"
#include "shell/application_impl.h"
#include "shell/plugins/plugins.h"

#include <glib.h>

namespace tavrin::shell::plugins {

namespace {

using json = nlohmann::json;

struct Tracked {
  std::shared_ptr<kvstore::StoreFile> file;
  std::string label;
  json state;  // {width, height, x, y, maximized}; sizes in logical pixels
};

bool on_screen(GtkWidget* widget, int x, int y) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  return display && gdk_display_get_monitor_at_point(display, x, y) != nullptr && [&] {
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_monitor_at_point(display, x, y), &area);
    return x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height;
  }();
}

void restore(GtkWindow* window, const json& state) {
  if (!state.is_object()) return;
  const int width = state.value("width", 0);
  const int height = state.value("height", 0);
  if (width > 0 && height > 0 && gtk_window_get_resizable(window)) gtk_window_resize(window, width, height);
  if (state.contains("x") && state.contains("y") && state["x"].is_number_integer() && state["y"].is_number_integer()) {
    const int x = state["x"].get<int>();
    const int y = state["y"].get<int>();
    // A position on a monitor that is no longer there would hide the window.
    if (on_screen(GTK_WIDGET(window), x, y)) {
      gtk_window_set_position(window, GTK_WIN_POS_NONE);
      gtk_window_move(window, x, y);
    }
  }
  if (state.value("maximized", false)) gtk_window_maximize(window);
}

void record(GtkWindow* window, Tracked& tracked) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  const bool maximized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED);
  tracked.state["maximized"] = maximized;
  // The size and place to come back to are the ones from before the window was maximized.
  if (!maximized) {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_get_position(window, &x, &y);
    tracked.state["width"] = width;
    tracked.state["height"] = height;
    tracked.state["x"] = x;
    tracked.state["y"] = y;
  }
  tracked.file->set(tracked.label, tracked.state);
}

void save(kvstore::StoreFile& file) {
  if (!file.dirty()) return;
  if (auto saved = file.save(); !saved) TLOG_WARN("window state not saved", logs::field("error", saved.error()));
}

}  // namespace

void install_window_state(Application& app) {
  const auto path = std::filesystem::path(g_get_user_config_dir()) / app.context().identifier / ".window-state.json";
  auto opened = kvstore::StoreFile::open(path);
  if (!opened) {
    TLOG_WARN("window state not kept", logs::field("error", opened.error()));
    return;
  }
  std::shared_ptr<kvstore::StoreFile> file = std::move(*opened);
  app.internals().window_hooks.push_back([file](Window& window, const app::WindowDefinition& def) {
    if (def.label == "splash") return;
    auto* tracked = new Tracked{file, def.label, file->get(def.label).value_or(json::object())};
    restore(GTK_WINDOW(window.window), tracked->state);
    const auto forget = +[](gpointer data, GClosure*) { delete static_cast<Tracked*>(data); };
    const auto track = +[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
      // Only a window on screen has a geometry of its own.
      if (gtk_widget_get_mapped(widget)) record(GTK_WINDOW(widget), *static_cast<Tracked*>(data));
      return FALSE;
    };
    g_signal_connect_data(window.window, "configure-event", G_CALLBACK(track), tracked, forget, GConnectFlags{});
    g_signal_connect(window.window, "window-state-event", G_CALLBACK(track), tracked);
    g_signal_connect(window.window, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer data) { save(*static_cast<Tracked*>(data)->file); }), tracked);
  });
  app.add_shutdown_step([file] { save(*file); });
  app.add_plugin("window-state", [](std::string_view, const Invocation&, Responder) { return false; });
}

}  // namespace tavrin::shell::plugins
