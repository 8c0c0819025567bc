#include "ipc/log_commands.h"

#include "logs/ring.h"

namespace tavrin::ipc {

Answer get_logs(const Services&, const nlohmann::json&) { return logs::get_logs(); }

Answer clear_logs(const Services&, const nlohmann::json&) { return logs::clear_logs(); }

}  // namespace tavrin::ipc
