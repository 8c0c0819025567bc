/*
 * Keeps the process-wide record of plugin editor windows and turns questions about one window into
 * requests to the application handle. A WindowHandle carries a pointer, a label and a serial, so
 * each request names its window by label, and a null pointer gives a fallback, an error or false.
 * The functions in windows share one locked structure with two parts: the finished entries and the
 * marks of nodes whose window is still being made. Putting an entry does not lift its mark, so
 * whoever claimed it must also call end_opening, after a failure too.
 */
#include "audio/plugins/editor_windows.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

namespace tavrin::audio::plugins::editor {

namespace {

struct Windows {
  std::mutex mutex;
  std::map<std::string, WindowHandle, std::less<>> map;
  std::set<std::string, std::less<>> opening;  // nodes whose window an open call is making
};

// Never destroyed: plugin ticks may still close windows while the process exits.
Windows& WINDOWS() {
  static auto* windows = new Windows;
  return *windows;
}

}  // namespace

std::string window_label(std::string_view node_id) { return fmt::format("plugin-editor-{}", node_id); }

// A null application handle, an unknown scale and a scale of zero or less all give 1.0, so
// decoration_overhead can divide by the result.
double WindowHandle::scale_factor() const {
  const auto scale = app_ ? app_->window_scale_factor(label_) : std::nullopt;
  return scale && *scale > 0 ? *scale : 1.0;
}

std::optional<commands::PixelSize> WindowHandle::inner_size() const {
  return app_ ? app_->window_inner_size(label_) : std::nullopt;
}

std::optional<commands::PixelSize> WindowHandle::outer_size() const {
  return app_ ? app_->window_outer_size(label_) : std::nullopt;
}

std::expected<commands::NativeWindow, std::string> WindowHandle::native() const {
  if (!app_) return std::unexpected(std::string("no application handle"));
  return app_->native_window(label_);
}

bool WindowHandle::set_inner_size(double width, double height) const {
  return app_ && app_->set_window_inner_size(label_, width, height);
}

bool WindowHandle::focus() const { return app_ && app_->focus_window(label_); }

bool WindowHandle::request_close() const { return app_ && app_->request_window_close(label_); }

std::pair<double, double> decoration_overhead(const WindowHandle& window) {
  const double scale = window.scale_factor();
  double width = 0;
  double height = 0;
  const auto inner = window.inner_size();
  const auto outer = window.outer_size();
  if (inner && outer) {
    // The sides are unsigned, so they are compared before subtracting; a smaller outer side gives
    // 0 instead of wrapping round. At scale 2, 1640 outside and 1600 inside give 20 logical
    // pixels.
    const auto grown = [&](std::uint32_t out, std::uint32_t in) {
      return out > in ? static_cast<double>(out - in) / scale : 0.0;
    };
    width = grown(outer->first, inner->first);
    height = grown(outer->second, inner->second);
  }
  // Also reached when either size is missing, as the height is still 0 then. The width has no such
  // substitute and stays 0.
  if (height <= 0.5) height = 32.0;
  return {width, height};
}

bool fit_to_content(const WindowHandle& window, Size content) {
  const auto [extra_width, extra_height] = decoration_overhead(window);
  return window.set_inner_size(content.first + extra_width, content.second + extra_height);
}

namespace windows {

bool focus_existing(std::string_view node_id) {
  std::optional<WindowHandle> window = find(node_id);
  if (!window) return false;
  // The focus request waits for the main thread, which takes the map's lock itself: never asked
  // while holding it.
  (void)window->focus();
  return true;
}

bool claim_opening(std::string_view node_id) {
  Windows& w = WINDOWS();
  std::lock_guard lock(w.mutex);
  // Both look-ups and the mark happen under one lock, so of two callers racing for a node only one
  // gets true.
  if (w.map.contains(node_id) || w.opening.contains(node_id)) return false;
  w.opening.emplace(node_id);
  return true;
}

void end_opening(std::string_view node_id) {
  Windows& w = WINDOWS();
  std::lock_guard lock(w.mutex);
  if (const auto it = w.opening.find(node_id); it != w.opening.end()) w.opening.erase(it);
}

void put(std::string_view node_id, WindowHandle window) {
  Windows& w = WINDOWS();
  std::lock_guard lock(w.mutex);
  // Replaces an older entry of the node without asking that window to close.
  w.map.insert_or_assign(std::string(node_id), std::move(window));
}

std::optional<WindowHandle> take(std::string_view node_id) {
  Windows& w = WINDOWS();
  std::lock_guard lock(w.mutex);
  const auto it = w.map.find(node_id);
  if (it == w.map.end()) return std::nullopt;
  WindowHandle window = std::move(it->second);
  w.map.erase(it);
  return window;
}

void remove_if_serial(std::string_view node_id, std::uint64_t serial) {
  Windows& w = WINDOWS();
  std::lock_guard lock(w.mutex);
  const auto it = w.map.find(node_id);
  // If window 1's late clean-up runs after window 2 was put, the serials differ and the new entry
  // stays.
  if (it != w.map.end() && it->second.serial() == serial) w.map.erase(it);
}

std::optional<WindowHandle> find(std::string_view node_id) {
  Windows& w = WINDOWS();
  std::lock_guard lock(w.mutex);
  const auto it = w.map.find(node_id);
  if (it == w.map.end()) return std::nullopt;
  return it->second;
}

}  // namespace windows

std::optional<WindowHandle> window_for(std::string_view node_id) { return windows::find(node_id); }

void close_window(std::string_view node_id) {
  // The entry is gone and the lock released before the shell is asked, so a repeated call finds
  // nothing and sends no second request.
  if (auto window = windows::take(node_id)) (void)window->request_close();
}

}  // namespace tavrin::audio::plugins::editor
