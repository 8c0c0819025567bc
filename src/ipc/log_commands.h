#pragma once

// "get_logs" and "clear_logs": the in-memory log ring, read and emptied on the event loop.

#include "ipc/dispatch.h"

namespace tavrin::ipc {

Answer get_logs(const Services&, const nlohmann::json& args);
Answer clear_logs(const Services&, const nlohmann::json& args);

}  // namespace tavrin::ipc
