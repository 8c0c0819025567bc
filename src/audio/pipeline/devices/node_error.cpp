#include "audio/pipeline/devices/node_error.h"

#include <nlohmann/json.hpp>

namespace tavrin::audio::pipeline::devices {

void emit_node_error(commands::AppHandle& app, std::string_view node_id, const error::AppError& error) noexcept {
  try {
    (void)app.emit(NODE_ERROR_EVENT, nlohmann::json{{"nodeId", node_id}, {"error", error.display()}});
  } catch (...) {
  }
}

pw::StreamReport reporting_on_node(pw::StreamReport report, const commands::SharedAppHandle& app, std::string node_id) {
  if (!app) return report;
  report.told = [app, node_id = std::move(node_id)](const error::AppError& error) {
    emit_node_error(*app, node_id, error);
  };
  return report;
}

}  // namespace tavrin::audio::pipeline::devices
