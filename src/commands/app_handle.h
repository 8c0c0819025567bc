#pragma once

// The process-wide application handle as the core sees it: the way events reach the interface.
// The desktop shell provides the real one; components get a shared reference and may emit from
// any thread.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::commands {

// The native handle of a desktop window, as its windowing system names it.
struct NativeWindow {
  enum class Kind : std::uint8_t { Xlib, Xcb, Wayland, Win32, AppKit };
  Kind kind = Kind::Xlib;
  std::uint64_t id = 0;  // the X11 window id, or the system's own handle value
};
inline std::string_view describe(NativeWindow::Kind kind) noexcept {
  switch (kind) {
    case NativeWindow::Kind::Xlib: return "Xlib";
    case NativeWindow::Kind::Xcb: return "Xcb";
    case NativeWindow::Kind::Wayland: return "Wayland";
    case NativeWindow::Kind::Win32: return "Win32";
    case NativeWindow::Kind::AppKit: return "AppKit";
  }
  return "unknown";
}

// A page-less top-level window the core asks for (a plugin editor's).
struct WindowRequest {
  std::string label;
  std::string title;
  double width = 0;  // logical inner size
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  // Main thread, each time the window is asked to close (by the user or by close_window); the
  // close goes on afterwards.
  std::function<void()> on_close_requested;
};

// Physical pixels.
using PixelSize = std::pair<std::uint32_t, std::uint32_t>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Delivers the event `name` with `payload` to the interface. False when it could not be
  // delivered; callers in the core ignore that.
  virtual bool emit(std::string_view name, const nlohmann::json& payload) noexcept = 0;
  // The same with a payload that is ready-made JSON text, for records whose key order is part of
  // their form (the value tree would sort the keys). The desktop shell passes the text on as it
  // is; this default goes through the value tree.
  virtual bool emit_text(std::string_view name, std::string_view payload_json) noexcept;
  // Several events of one name with ready-made payloads, delivered in order as emit_text would
  // deliver each. A handle that can pass them on in one go does (the headless tools write them
  // with one write); this default emits them one by one. False when any was not delivered.
  virtual bool emit_texts(std::string_view name, std::span<const std::string> payloads_json) noexcept;
  // False when nothing emitted can reach anyone (the headless tools with their standard output
  // on /dev/null): what runs only to send events need not run then.
  virtual bool events_heard() const noexcept { return true; }
  // Runs `task` on the main thread, the one serving the desktop event loop: at once, inside this
  // call, when the caller is that thread; otherwise queued behind the loop's other work. When it
  // cannot be queued (the loop has ended, or this handle has no loop) the task is dropped unrun
  // and the error text says why.
  virtual std::expected<void, std::string> run_on_main_thread(std::function<void()> task) noexcept {
    (void)task;
    return std::unexpected(std::string("this application handle has no main thread"));
  }
  // Queues `task` behind the loop's other work even when the caller is the main thread, so that
  // the caller goes on before the task runs. Dropped unrun, with an error, like the above.
  virtual std::expected<void, std::string> post_to_main_thread(std::function<void()> task) noexcept {
    (void)task;
    return std::unexpected(std::string("this application handle has no main thread"));
  }

  // Windows the core opens by label; any thread. A call from another thread waits for the main
  // thread. Requests for a label without a window are ignored (false / none).
  virtual std::expected<void, std::string> create_window(WindowRequest request) noexcept {
    (void)request;
    return std::unexpected(std::string("this application handle has no windows"));
  }
  virtual bool focus_window(std::string_view label) noexcept {
    (void)label;
    return false;
  }
  // Logical pixels.
  virtual bool set_window_inner_size(std::string_view label, double width, double height) noexcept {
    (void)label, (void)width, (void)height;
    return false;
  }
  // Raises the window's close-requested event, as the user's close does, then closes it.
  virtual bool request_window_close(std::string_view label) noexcept {
    (void)label;
    return false;
  }
  virtual std::optional<double> window_scale_factor(std::string_view label) noexcept {
    (void)label;
    return std::nullopt;
  }
  virtual std::optional<PixelSize> window_inner_size(std::string_view label) noexcept {
    (void)label;
    return std::nullopt;
  }
  virtual std::optional<PixelSize> window_outer_size(std::string_view label) noexcept {
    (void)label;
    return std::nullopt;
  }
  virtual std::expected<NativeWindow, std::string> native_window(std::string_view label) noexcept {
    (void)label;
    return std::unexpected(std::string("this application handle has no windows"));
  }
};

using SharedAppHandle = std::shared_ptr<AppHandle>;

}  // namespace tavrin::commands
