#pragma once

// The event-loop commands of the logs: "get_logs" and "clear_logs" read and empty the in-memory
// log ring; "take_crash_reports" hands over the crash log's records once.

#include "ipc/dispatch.h"

namespace tavrin::ipc {

Answer get_logs(const Services&, const nlohmann::json& args);
Answer clear_logs(const Services&, const nlohmann::json& args);
Answer take_crash_reports(const Services&, const nlohmann::json& args);

}  // namespace tavrin::ipc
