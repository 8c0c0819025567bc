/*
 * Builds the microphone and speaker choices in two layers. The list_ functions ask the server for
 * nodes by class and pass on a failure; input_list and output_list only map nodes to records, so
 * they can be tested without a server. Both layers keep the order in which the nodes came.
 */
#include "audio/device/device_lists.h"

#include <string>

#include "logs/log.h"

namespace tavrin::audio::device {

std::vector<DeviceInfo> input_list(const std::vector<pw_enum::PwNode>& sources,
                                   const std::vector<pw_enum::PwNode>& sinks) {
  std::vector<DeviceInfo> out;
  out.reserve(sources.size() + sinks.size());
  for (const auto& node : sources) out.push_back({node.name, node.description, DeviceKind::Input});
  for (const auto& node : sinks) {
    // A sink "desk" labelled "Desk" becomes "monitor:desk", "Desk (Monitor)". The prefix keeps
    // this id apart from the plain "desk" that output_list gives the same sink.
    out.push_back({std::string(MONITOR_PREFIX) + node.name, node.description + " (Monitor)", DeviceKind::Input});
  }
  return out;
}

std::vector<DeviceInfo> output_list(const std::vector<pw_enum::PwNode>& sinks) {
  std::vector<DeviceInfo> out;
  out.reserve(sinks.size());
  for (const auto& node : sinks) out.push_back({node.name, node.description, DeviceKind::Output});
  return out;
}

std::expected<std::vector<DeviceInfo>, error::AppError> list_input_devices() {
  auto sources = pw_enum::nodes_by_class(SOURCE_CLASS);
  if (!sources) return std::unexpected(std::move(sources.error()));
  // Asked only after the sources succeeded, so when both would fail the caller gets the sources'
  // error.
  auto sinks = pw_enum::nodes_by_class(SINK_CLASS);
  if (!sinks) return std::unexpected(std::move(sinks.error()));
  auto list = input_list(*sources, *sinks);
  TLOG_INFO("input devices listed", logs::field("count", list.size()));
  return list;
}

std::expected<std::vector<DeviceInfo>, error::AppError> list_output_devices() {
  auto sinks = pw_enum::nodes_by_class(SINK_CLASS);
  if (!sinks) return std::unexpected(std::move(sinks.error()));
  auto list = output_list(*sinks);
  TLOG_INFO("output devices listed", logs::field("count", list.size()));
  return list;
}

}  // namespace tavrin::audio::device
