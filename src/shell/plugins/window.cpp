// The window commands a page uses: the title bar's (minimize, maximize toggle, close, dragging
// the window) and questions about a window's state. A command acts on the window named by
// "label", else on the caller's own.

#include "shell/application_impl.h"
#include "shell/plugins/args.h"
#include "shell/plugins/plugins.h"

#include <fmt/format.h>

namespace tavrin::shell::plugins {

namespace {

using json = nlohmann::json;

bool maximized(GtkWidget* widget) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED);
}

json size_of(int w, int h) { return {{"width", w}, {"height", h}}; }
json position_of(int x, int y) { return {{"x", x}, {"y", y}}; }

// Starts a move of the window from the page's latest press, as a press on a title bar would: the
// desktop takes over the pointer with that press's button and time. A press already released
// starts nothing, or the window would follow the pointer with no button held.
void start_dragging(Window& w) {
  if (!w.last_press || w.last_press->button < 1 || w.last_press->button > 5) return;
  const Press press = *w.last_press;
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gdk || !pointer) return;
  GdkModifierType held{};
  gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &held);
  if ((held & (GDK_BUTTON1_MASK << (press.button - 1))) == 0) return;
  gtk_window_begin_move_drag(GTK_WINDOW(w.window), static_cast<gint>(press.button), press.x_root, press.y_root,
                             press.time);
}

std::expected<json, std::string> answer(Application::Impl& impl, std::string_view command, Window& w) {
  GtkWindow* gw = GTK_WINDOW(w.window);
  const int scale = gtk_widget_get_scale_factor(w.window);
  if (command == "minimize") {
    gtk_window_iconify(gw);
  } else if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    if (!gtk_window_get_resizable(gw)) return json();
    if (maximized(w.window)) {
      gtk_window_unmaximize(gw);
    } else {
      gtk_window_maximize(gw);
    }
  } else if (command == "close") {
    // As the window manager's close button: a window that may not be closed stays.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w.window)));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
  } else if (command == "start_dragging") {
    start_dragging(w);
  } else if (command == "is_maximized") {
    return maximized(w.window);
  } else if (command == "is_minimized") {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  } else if (command == "is_fullscreen") {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  } else if (command == "is_visible") {
    return gtk_widget_get_visible(w.window) != FALSE;
  } else if (command == "is_focused") {
    return gtk_window_is_active(gw) != FALSE;
  } else if (command == "is_decorated") {
    return gtk_window_get_decorated(gw) != FALSE;
  } else if (command == "is_resizable" || command == "is_maximizable") {
    return gtk_window_get_resizable(gw) != FALSE;
  } else if (command == "is_closable") {
    return gtk_window_get_deletable(gw) != FALSE;
  } else if (command == "is_minimizable" || command == "is_enabled") {
    return true;
  } else if (command == "is_always_on_top") {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE) != 0;
  } else if (command == "title") {
    const char* title = gtk_window_get_title(gw);
    return std::string(title ? title : "");
  } else if (command == "scale_factor") {
    return scale;
  } else if (command == "inner_size" || command == "outer_size") {
    int width = 0;
    int height = 0;
    gtk_window_get_size(gw, &width, &height);
    return size_of(width * scale, height * scale);
  } else if (command == "inner_position" || command == "outer_position") {
    int x = 0;
    int y = 0;
    gtk_window_get_position(gw, &x, &y);
    return position_of(x * scale, y * scale);
  } else if (command == "get_all_windows") {
    json labels = json::array();
    for (const auto& [label, _] : impl.windows) labels.push_back(label);
    return labels;
  } else if (command == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? "dark" : "light";
  } else {
    return std::unexpected(fmt::format("window command {} is not supported on this platform", command));
  }
  return json();
}

}  // namespace

void install_window(Application& app) {
  Application::Impl* impl = &app.internals();
  app.add_plugin("window", [impl](std::string_view command, const Invocation& call, Responder reply) {
    auto label = optional_text_arg(call.args, command, "label");
    if (!label) return reply.reject(label.error()), true;
    const std::string target = label->value_or(call.window);
    Window* w = impl->find(target);
    if (!w) return reply.reject(fmt::format("window not found: {}", target)), true;
    auto value = answer(*impl, command, *w);
    if (value) {
      reply.resolve(*value);
    } else {
      reply.reject(value.error());
    }
    return true;
  });
}

}  // namespace tavrin::shell::plugins
