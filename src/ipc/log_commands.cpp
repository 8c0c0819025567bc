#include "ipc/log_commands.h"

#include "lib/crash_reports.h"
#include "logs/ring.h"

namespace tavrin::ipc {

Answer get_logs(const Services&, const nlohmann::json&) { return logs::get_logs(); }

Answer clear_logs(const Services&, const nlohmann::json&) { return logs::clear_logs(); }

Answer take_crash_reports(const Services&, const nlohmann::json&) {
  return nlohmann::ordered_json(lib::take_crash_reports());
}

}  // namespace tavrin::ipc
