#include "commands/log_commands.h"

#include "debug_bundle/bundle.h"
#include "json/fwd.h"
#include "lib/crash_reports.h"
#include "logs/ring.h"

#include <stdexcept>

namespace tavrin::ipc {

Answer get_logs(const Services&) { return logs::get_logs(); }

Answer clear_logs(const Services&) { return logs::clear_logs(); }

Answer take_crash_reports(const Services&) { return nlohmann::ordered_json(lib::take_crash_reports()); }

Answer debug_panic(const Services& services) {
  // Queued, not run inside this call: the command answers first, then the loop's task fails.
  if (services.app) {
    (void)services.app->post_to_main_thread([] { throw std::runtime_error("debug: intentional test panic"); });
  }
  return nullptr;
}

boost::asio::awaitable<Answer> submit_debug_logs(std::shared_ptr<const Services>, json::Value payload) {
  // Named locals, not temporaries of the co_await expression: g++ 12 may destroy those twice.
  debug::UploadSettings settings;
  auto receipt = co_await debug::submit_debug_logs(std::move(payload), std::move(settings));
  if (!receipt) co_return std::unexpected(std::move(receipt.error()));
  co_return debug::to_json(*receipt);
}

}  // namespace tavrin::ipc
