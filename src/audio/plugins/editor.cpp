/*
 * Opens and closes the window that shows a node's plugin editor. Opening focuses an existing
 * window or creates one, records it under the node id and then asks the node's plugin host to
 * embed its GUI. Each window carries a serial, which lets a late close event be told apart from
 * one for the node's current window. In both ways of closing, the host is asked to destroy the GUI
 * before the window's entry or the window itself goes.
 */
#include "audio/plugins/editor.h"

#include "audio/plugins/editor_windows.h"
#include "audio/plugins/main_thread.h"
#include "audio/plugins/registry.h"
#include "logs/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <variant>

namespace tavrin::audio::plugins::editor {

namespace {

constexpr std::string_view TARGET = "audio::plugins::editor";

// Main thread, when the shell raises the window's close-requested event; the close goes on.
void on_close_requested(const std::string& node_id, std::uint64_t serial) {
  // A newer window of the node, opened while this one was closing, keeps its entry and its view.
  const auto current = windows::find(node_id);
  // If window 3 reports its close while window 4 is recorded, both steps are skipped; with no
  // entry left, the GUI is still destroyed.
  if (!current || current->serial() == serial) {
    if (host_api::PluginHost* host = registry::for_node(node_id)) host->destroy_editor(node_id);
    windows::remove_if_serial(node_id, serial);
  }
  // Sent even when a newer window kept its entry.
  if (commands::AppHandle* app = main_thread::app_handle()) (void)app->emit(CLOSED_EVENT, node_id);
}

}  // namespace

std::expected<void, std::string> open(std::string_view node_id, std::string_view title) {
  TLOG_DEBUG_AT(TARGET, "opening plugin editor", logs::field("node_id", node_id), logs::field("title", title));
  commands::AppHandle* app = main_thread::app_handle();
  if (app == nullptr) return std::unexpected(std::string(main_thread::NOT_READY));
  if (windows::focus_existing(node_id)) return {};
  // Two opens of one node at once make one window: the second focuses what the first makes.
  if (!windows::claim_opening(node_id)) {
    (void)windows::focus_existing(node_id);
    return {};
  }
  // Gives up the opening claim on every return below, errors included; otherwise later opens of
  // this node would still find it claimed.
  struct Opening {
    std::string_view node_id;
    ~Opening() { windows::end_opening(node_id); }
  } opening{node_id};

  // The close handler can run after this call has returned, so it captures an owned id instead of
  // the caller's view.
  const std::string id(node_id);
  const std::string label = window_label(node_id);
  commands::WindowRequest request;
  request.label = label;
  request.title = title.empty() ? std::string("Plugin") : std::string(title);
  request.width = FALLBACK_SIZE.first;
  request.height = FALLBACK_SIZE.second;
  request.min_width = 200;
  request.min_height = 150;
  static std::atomic<std::uint64_t> next_serial{1};
  // Only uniqueness matters here, and the atomic increment gives that without stronger ordering.
  const std::uint64_t serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  request.on_close_requested = [id, serial] { on_close_requested(id, serial); };
  if (auto made = app->create_window(std::move(request)); !made)
    return std::unexpected(fmt::format("editor window for {}: {}", node_id, made.error()));
  const WindowHandle window(app, label, serial);
  // Recorded before embedding, because the CLAP host looks the window up and refuses one whose
  // serial is not the recorded one.
  windows::put(node_id, window);

  // This error stands when no host is found for the node.
  std::expected<Size, std::string> embedded = std::unexpected(fmt::format("{}: no plugin is running on this node", id));
  if (host_api::PluginHost* host = registry::for_node(node_id)) embedded = host->embed_editor(node_id, window);
  if (!embedded) {
    TLOG_ERROR_AT(TARGET, "plugin editor embed failed", logs::field("node_id", node_id),
                  logs::field("error", embedded.error()));
    // A failed embed takes the new window down again, so no empty one stays open.
    close_window(node_id);
    return std::unexpected(std::move(embedded.error()));
  }
  const Size size = usable_or_fallback(*embedded);
  TLOG_DEBUG_AT(TARGET, "plugin editor embedded", logs::field("node_id", node_id), logs::field("width", size.first),
                logs::field("height", size.second));
  (void)fit_to_content(window, size);
  return {};
}

// Without an app handle the GUI step is skipped and only the window close is requested.
void close(std::string_view node_id) {
  if (commands::AppHandle* app = main_thread::app_handle()) {
    (void)main_thread::run(app, [id = std::string(node_id)] {
      if (host_api::PluginHost* host = registry::for_node(id)) host->destroy_editor(id);
      return std::monostate{};
    });
  }
  close_window(node_id);
}

}  // namespace tavrin::audio::plugins::editor
