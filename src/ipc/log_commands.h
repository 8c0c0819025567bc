#pragma once

// The event-loop commands of the logs: "get_logs" and "clear_logs" read and empty the in-memory
// log ring; "take_crash_reports" hands over the crash log's records once; "debug_panic" makes the
// desktop event loop fail later, so that the crash path can be tried from the interface.

#include "ipc/dispatch.h"

namespace tavrin::ipc {

Answer get_logs(const Services&, const nlohmann::json& args);
Answer clear_logs(const Services&, const nlohmann::json& args);
Answer take_crash_reports(const Services&, const nlohmann::json& args);
Answer debug_panic(const Services& services, const nlohmann::json& args);

}  // namespace tavrin::ipc
