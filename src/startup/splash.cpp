#include "startup/splash.h"

#include "app/version.h"
#include "lib/panic_hook.h"
#include "logs/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

namespace tavrin::startup {

Size splash_size(std::optional<shell::Monitor> monitor) {
  if (!monitor || monitor->scale <= 0) return {768, 512};
  // GTK reports the monitor in logical pixels already: physical / scale.
  const double w = monitor->width;
  const double h = monitor->height;
  const double margin_x = std::clamp(std::round(0.04 * w), 24.0, 72.0);
  const double margin_y = std::clamp(std::round(0.04 * h), 24.0, 72.0);
  const double room_x = std::max(w - margin_x, 360.0);
  const double room_y = std::max(h - margin_y, 240.0);
  const double preferred_w = std::min({std::clamp(0.58 * w, 768.0, 1104.0), std::max(w - 72.0, 520.0), room_x});
  const double preferred_h = preferred_w * 2.0 / 3.0;
  double width = preferred_w;
  double height = preferred_h;
  if (room_y < preferred_h) {
    height = room_y;
    width = 1.5 * room_y;
  }
  return {static_cast<int>(std::round(width)), static_cast<int>(std::round(height))};
}

std::string version_script() {
  return fmt::format("document.getElementById('version').textContent = '{}';", app::VERSION);
}

std::expected<void, std::string> create_splash(shell::Application& app) {
  const Size size = splash_size(app.primary_monitor());
  app::WindowDefinition splash;
  splash.label = "splash";
  splash.url = "splash.html";
  splash.title = "Tavrin";
  splash.width = size.width;
  splash.height = size.height;
  splash.visible = true;
  splash.decorations = false;
  splash.transparent = true;
  splash.resizable = false;
  splash.minimizable = false;
  splash.maximizable = false;
  splash.closable = false;
  splash.skip_taskbar = true;
  splash.center = true;
  if (auto made = app.create_window(splash); !made) return made;
  app.set_page_load_handler("splash", [&app](shell::LoadPhase phase) {
    if (phase != shell::LoadPhase::Finished) return;
    app.evaluate_script("splash", version_script(), [](std::expected<std::string, std::string> written) {
      if (written) {
        TLOG_DEBUG("version written into the splash page", logs::field("version", *written));
      } else {
        TLOG_WARN("cannot write the version into the splash page", logs::field("error", written.error()));
      }
    });
  });
  return {};
}

void reveal_main_window(std::shared_ptr<shell::Application> app, std::chrono::steady_clock::time_point created) {
  try {
    std::thread([app = std::move(app), created] {
      std::this_thread::sleep_until(created + SPLASH_TIME);
      app->close_window("splash");
      app->show_window("main");
      app->focus_window("main");
    }).detach();
  } catch (const std::system_error&) {
    lib::panic("failed to spawn thread");
  }
}

}  // namespace tavrin::startup
