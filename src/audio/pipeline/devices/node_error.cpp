/*
 * Remembers, for the whole process, which nodes' device streams have ended, and tells the page
 * when one does. Preparing a report clears the node's mark; the report's callback sets it and
 * emits the event, possibly on another thread, so the set is reached only under its mutex.
 */
#include "audio/pipeline/devices/node_error.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

namespace tavrin::audio::pipeline::devices {
namespace {

struct EndedDevices {
  std::mutex mutex;
  // The transparent comparison lets device_ended search by string_view without building a string.
  std::set<std::string, std::less<>> nodes;  // guarded by mutex
};

EndedDevices& ended_devices() {
  static EndedDevices* const devices = new EndedDevices;  // used by stream threads until the end
  return *devices;
}

void mark(const std::string& node_id, bool ended) {
  EndedDevices& d = ended_devices();
  try {
    std::lock_guard lock(d.mutex);
    if (ended) {
      d.nodes.insert(node_id);
    } else {
      d.nodes.erase(node_id);
    }
  } catch (...) {
    // Without room for the name the output's lesser troubles are told as before.
  }
}

}  // namespace

void emit_node_error(commands::AppHandle& app, std::string_view node_id, const error::AppError& error) noexcept {
  try {
    (void)app.emit(NODE_ERROR_EVENT, nlohmann::json{{"nodeId", node_id}, {"error", error.display()}});
  } catch (...) {
  }
}

pw::StreamReport reporting_on_node(pw::StreamReport report, const commands::SharedAppHandle& app, std::string node_id) {
  // Cleared before the handle is checked, so a node without one loses an old mark too.
  mark(node_id, false);
  if (!app) return report;
  report.told = [app, node_id = std::move(node_id)](const error::AppError& error) {
    // Marked first, so the mark is already in place when the event goes out.
    mark(node_id, true);
    emit_node_error(*app, node_id, error);
  };
  return report;
}

bool device_ended(std::string_view node_id) {
  EndedDevices& d = ended_devices();
  std::lock_guard lock(d.mutex);
  return d.nodes.contains(node_id);
}

}  // namespace tavrin::audio::pipeline::devices
