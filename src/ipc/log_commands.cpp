#include "ipc/log_commands.h"

#include "lib/crash_reports.h"
#include "logs/ring.h"

#include <stdexcept>

namespace tavrin::ipc {

Answer get_logs(const Services&, const nlohmann::json&) { return logs::get_logs(); }

Answer clear_logs(const Services&, const nlohmann::json&) { return logs::clear_logs(); }

Answer take_crash_reports(const Services&, const nlohmann::json&) {
  return nlohmann::ordered_json(lib::take_crash_reports());
}

Answer debug_panic(const Services& services, const nlohmann::json&) {
  // Queued, not run inside this call: the command answers first, then the loop's task fails.
  if (services.app) {
    (void)services.app->post_to_main_thread([] { throw std::runtime_error("debug: intentional test panic"); });
  }
  return nullptr;
}

}  // namespace tavrin::ipc
