/*
 * Runs the virtual-device commands on the Linux backend. Applying first sends Stop over the engine
 * channel and waits for its reply, and only then hands the devices to the backend; status and
 * removal go straight to it.
 */
#include "commands/virtual_device_commands.h"

#include "commands/audio_request.h"
#include "logs/log.h"

namespace tavrin::commands {

namespace vd = audio::virtual_device;
using audio::engine::Command;
using audio::engine::Result;

std::expected<void, std::string> apply_virtual_devices(const audio::engine::CommandSender& engine_tx,
                                                       const SharedAppHandle& app,
                                                       const std::vector<vd::VirtualDeviceConfig>& devices) {
  TLOG_INFO("applying virtual devices", logs::field("count", devices.size()));
  const auto stopped =
      audio_request<Result>(engine_tx, [](auto reply) { return Command{Command::Stop{std::move(reply)}}; });
  if (stopped) {
    // The handle may be null, and the result of emit is dropped: a page that cannot be told does
    // not keep the sinks from being replaced.
    if (app) (void)app->emit("audio://state", nlohmann::json{{"kind", "stopped"}});
  } else if (stopped.error().kind() != error::AppError::Kind::NotRunning) {
    return std::unexpected(stopped.error().display());
  }
  return vd::linux_os::apply_virtual_devices(devices);
}

nlohmann::ordered_json virtual_driver_status() { return vd::to_json(vd::linux_os::status()); }

void uninstall_virtual_driver() { vd::linux_os::uninstall(); }

}  // namespace tavrin::commands
