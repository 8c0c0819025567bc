#pragma once

// The plugin editors' windows as the hosts see them: one shell window per plugin node, found by
// node id, and the sizing rules both formats share. A window handle only names a window; the
// shell owns it. Holding an entry keeps no window open and removing one closes none.

#include "commands/app_handle.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::audio::plugins::editor {

// Width and height in pixels.
using Size = std::pair<std::uint32_t, std::uint32_t>;

inline constexpr Size FALLBACK_SIZE{800, 600};

// A size a plugin reports is used when both sides lie within 100..8000.
constexpr bool usable(std::uint32_t width, std::uint32_t height) noexcept {
  return width >= 100 && width <= 8000 && height >= 100 && height <= 8000;
}
constexpr Size usable_or_fallback(Size size) noexcept { return usable(size.first, size.second) ? size : FALLBACK_SIZE; }

// "plugin-editor-{node id}".
std::string window_label(std::string_view node_id);

// One editor window, reached through the shell's window requests. Copies name the same window.
class WindowHandle {
 public:
  WindowHandle(commands::AppHandle* app, std::string label, std::uint64_t serial = 0)
      : app_(app), label_(std::move(label)), serial_(serial) {}

  const std::string& label() const noexcept { return label_; }
  // Tells windows of one label apart: a node's next window may open while its last is closing.
  std::uint64_t serial() const noexcept { return serial_; }
  // 1.0 where the shell cannot tell.
  double scale_factor() const;
  std::optional<commands::PixelSize> inner_size() const;
  std::optional<commands::PixelSize> outer_size() const;
  std::expected<commands::NativeWindow, std::string> native() const;
  // Logical pixels; false when the request could not be made.
  bool set_inner_size(double width, double height) const;
  bool focus() const;
  bool request_close() const;

 private:
  commands::AppHandle* app_;
  std::string label_;
  std::uint64_t serial_;
};

// What the window frame adds around its content, in logical pixels: (width, height). A frame
// the shell reports no height for (as without a window manager) counts 32 for its title bar.
std::pair<double, double> decoration_overhead(const WindowHandle& window);

// Asks for an inner size that shows `content` (logical pixels) inside the frame.
bool fit_to_content(const WindowHandle& window, Size content);

namespace windows {
// The process-wide map from node id to editor window, behind one mutex held only for single
// look-ups, inserts and removals (never while waiting for the main thread).

// True, with the window asked for the focus, when the node has a window.
bool focus_existing(std::string_view node_id);
// Marks the node's window as being made by the caller; false when the node has a window or
// another caller is making one. end_opening lifts the mark.
bool claim_opening(std::string_view node_id);
void end_opening(std::string_view node_id);
void put(std::string_view node_id, WindowHandle window);
std::optional<WindowHandle> take(std::string_view node_id);
// Removes the node's entry only while it names the window `serial`.
void remove_if_serial(std::string_view node_id, std::uint64_t serial);
std::optional<WindowHandle> find(std::string_view node_id);
}  // namespace windows

// A clone of the node's window handle, or none.
std::optional<WindowHandle> window_for(std::string_view node_id);

// Forgets the node's window and, if there was one, asks the shell to close it; its close handler
// then runs as after a user's close.
void close_window(std::string_view node_id);

}  // namespace tavrin::audio::plugins::editor
