#include "commands/log_commands.h"

#include "debug_bundle/bundle.h"
#include "json/command_args.h"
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

boost::asio::awaitable<Answer> submit_debug_logs(std::shared_ptr<const Services>, nlohmann::json args) {
  auto payload = json::decode_arg<json::Value>("submit_debug_logs", json::CommandArgs::of(args), "payload");
  if (!payload) co_return std::unexpected(payload.error());
  // Named locals, not temporaries of the co_await expression: g++ 12 may destroy those twice.
  nlohmann::json bundle = std::move(*payload);
  debug::UploadSettings settings;
  auto receipt = co_await debug::submit_debug_logs(std::move(bundle), std::move(settings));
  if (!receipt) co_return std::unexpected(std::move(receipt.error()));
  co_return debug::to_json(*receipt);
}

}  // namespace tavrin::ipc
