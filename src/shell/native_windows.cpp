// Page-less top-level windows the core asks for by label (plugin editors embed their own X11
// child windows into them). Kept apart from the application's page windows: they neither count
// towards "the last window closed" nor take page windows' labels.

#include "logs/log.h"
#include "shell/application_impl.h"

#include <fmt/format.h>
#include <gdk/gdkx.h>

#include <cmath>
#include <string>

namespace tavrin::shell::native_windows {

namespace {

// What both signal handlers of one window need. It is allocated once per window and freed with the
// "destroy" connection; `impl` is a bare pointer, so it must outlive the window.
struct Binding {
  Application::Impl* impl;
  std::string label;
  std::function<void()> on_close_requested;
};

// Forgets `widget` under its label, unless the label names a newer window already.
void forget(Application::Impl& impl, const std::string& label, GtkWidget* widget) {
  const auto it = impl.native_windows.find(label);
  // Comparing the widget matters because request_close frees a label while its old window still
  // exists: a new window may hold the label by the time the old one's signals arrive.
  if (it != impl.native_windows.end() && it->second == widget) impl.native_windows.erase(it);
}

GtkWidget* find(Application::Impl& impl, std::string_view label) {
  const auto it = impl.native_windows.find(label);
  return it == impl.native_windows.end() ? nullptr : it->second;
}

// Runs when a close is asked for, by the window manager or by request_close. The label is dropped
// before the callback, so the callback can already create a window of the same name.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  forget(*b->impl, b->label, widget);
  if (b->on_close_requested) b->on_close_requested();
  return FALSE;  // the close goes on
}

// Covers a window destroyed without a delete event. After a normal close on_delete has already
// dropped the entry, and forget finds nothing to do.
void on_destroy(GtkWidget* widget, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  forget(*b->impl, b->label, widget);
}

// Rounds to the nearest whole pixel and keeps at least 1, as GTK wants positive sizes: 640.5 gives
// 641, 0.3 gives 1.
int logical(double pixels) { return std::max(1, static_cast<int>(std::lround(pixels))); }

}  // namespace

std::expected<void, std::string> create(Application::Impl& impl, commands::WindowRequest request) {
  // Labels must be unique across both kinds of window, so the native windows and the page windows
  // are both searched.
  if (find(impl, request.label) || impl.find(request.label))
    return std::unexpected(fmt::format("a window labelled {} already exists", request.label));
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, request.title.c_str());
  gtk_window_set_default_size(window, logical(request.width), logical(request.height));
  GdkGeometry geometry{};
  geometry.min_width = logical(request.min_width);
  geometry.min_height = logical(request.min_height);
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // The label is copied, since request.label is still read below, while the callback is moved out
  // of the request.
  auto* binding = new Binding{&impl, request.label, std::move(request.on_close_requested)};
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), binding);
  // Only this connection carries the function that deletes the binding. Giving the "delete-event"
  // connection one as well would free it twice.
  g_signal_connect_data(
      widget, "destroy", G_CALLBACK(on_destroy), binding,
      +[](gpointer data, GClosure*) { delete static_cast<Binding*>(data); }, GConnectFlags{});
  // Realizing makes the GdkWindow before anything is shown, so a display without X11 is noticed
  // while the window is still invisible.
  gtk_widget_realize(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk) || !gdk_window_ensure_native(gdk)) {
    // Destroying the widget also frees the binding. The label isn't registered yet, so on_destroy
    // leaves the map alone.
    gtk_widget_destroy(widget);
    return std::unexpected(std::string("the window has no X11 window"));
  }
  impl.native_windows.emplace(request.label, widget);
  gtk_widget_show(widget);
  return {};
}

bool focus(Application::Impl& impl, std::string_view label) {
  GtkWidget* widget = find(impl, label);
  if (!widget) return false;
  gtk_window_present(GTK_WINDOW(widget));
  return true;
}

bool set_inner_size(Application::Impl& impl, std::string_view label, double width, double height) {
  GtkWidget* widget = find(impl, label);
  if (!widget) return false;
  gtk_window_resize(GTK_WINDOW(widget), logical(width), logical(height));
  return true;
}

bool request_close(Application::Impl& impl, std::string_view label) {
  GtkWidget* widget = find(impl, label);
  if (!widget) return false;
  // The label is free again at once; the close-requested event follows from the loop, as the
  // window manager's close would raise it.
  impl.native_windows.erase(impl.native_windows.find(label));
  // GTK only queues the delete event here, so on_delete runs later and calls on_close_requested
  // then. Its forget finds the label gone or owned by a newer window, and leaves either alone.
  gtk_window_close(GTK_WINDOW(widget));
  return true;
}

std::optional<double> scale_factor(Application::Impl& impl, std::string_view label) {
  GtkWidget* widget = find(impl, label);
  if (!widget) return std::nullopt;
  return static_cast<double>(gtk_widget_get_scale_factor(widget));
}

std::optional<commands::PixelSize> inner_size(Application::Impl& impl, std::string_view label) {
  GtkWidget* widget = find(impl, label);
  GdkWindow* gdk = widget ? gtk_widget_get_window(widget) : nullptr;
  if (!gdk) return std::nullopt;
  // GDK measures in logical pixels, so the size is multiplied by the scale: 640 × 480 at scale 2
  // gives 1280 × 960.
  const int scale = gdk_window_get_scale_factor(gdk);
  return commands::PixelSize{static_cast<std::uint32_t>(gdk_window_get_width(gdk) * scale),
                             static_cast<std::uint32_t>(gdk_window_get_height(gdk) * scale)};
}

std::optional<commands::PixelSize> outer_size(Application::Impl& impl, std::string_view label) {
  GtkWidget* widget = find(impl, label);
  GdkWindow* gdk = widget ? gtk_widget_get_window(widget) : nullptr;
  if (!gdk) return std::nullopt;
  GdkRectangle frame{};
  // The frame extents include the window manager's title bar and borders, which inner_size leaves
  // out.
  gdk_window_get_frame_extents(gdk, &frame);
  const int scale = gdk_window_get_scale_factor(gdk);
  return commands::PixelSize{static_cast<std::uint32_t>(frame.width * scale),
                             static_cast<std::uint32_t>(frame.height * scale)};
}

std::expected<commands::NativeWindow, std::string> native(Application::Impl& impl, std::string_view label) {
  GtkWidget* widget = find(impl, label);
  GdkWindow* gdk = widget ? gtk_widget_get_window(widget) : nullptr;
  if (!gdk) return std::unexpected(fmt::format("no window labelled {}", label));
  // The id is valid only as long as the window exists; create has made sure that it is an X11
  // window.
  return commands::NativeWindow{commands::NativeWindow::Kind::Xlib, gdk_x11_window_get_xid(gdk)};
}

}  // namespace tavrin::shell::native_windows
