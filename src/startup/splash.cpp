#include "startup/splash.h"

#include "app/version.h"
#include "lib/panic_hook.h"
#include "logs/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <memory>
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

namespace {

// Set once the splash page has loaded and its window was asked to show.
std::atomic<bool> splash_shown{false};

}  // namespace

std::expected<void, std::string> create_splash(shell::Application& app) {
  const Size size = splash_size(app.primary_monitor());
  app::WindowDefinition splash;
  splash.label = "splash";
  splash.url = "splash.html";
  splash.title = "Tavrin";
  splash.width = size.width;
  splash.height = size.height;
  // Shown once its page has loaded, picture included: never as an empty box.
  splash.visible = false;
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
    app.show_window("splash");
    splash_shown = true;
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

namespace {

// The main page's canvas colour once its frame and route have mounted with the stored theme
// applied; empty before.
constexpr std::string_view PAGE_READY_SCRIPT =
    "(() => { const f = document.querySelector('[data-frame]');"
    " return f && document.querySelector('main[data-route]') ? getComputedStyle(f).backgroundColor : ''; })()";

// Asks the main page, every 50 ms until `deadline`, whether it has drawn itself; its canvas
// colour then, else empty. Also waits for the splash to have been shown, so that the splash
// always comes first, on a loaded machine too.
std::string wait_for_main_page(shell::Application& app, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> asked = answer->get_future();
    app.evaluate_script("main", std::string(PAGE_READY_SCRIPT),
                        [answer](std::expected<std::string, std::string> value) {
                          answer->set_value(value ? std::move(*value) : std::string());
                        });
    answer.reset();
    if (asked.wait_until(deadline) != std::future_status::ready) return {};
    std::string colour;
    try {
      colour = asked.get();
    } catch (const std::future_error&) {
      return {};  // the window is gone, or the loop has ended
    }
    if ((!colour.empty() && splash_shown) || std::chrono::steady_clock::now() >= deadline) return colour;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

void reveal_main_window(std::shared_ptr<shell::Application> app, std::chrono::steady_clock::time_point created) {
  try {
    std::thread([app = std::move(app), created] {
      std::this_thread::sleep_until(created + SPLASH_TIME);
      // Shown only once its page has drawn itself, in the window's background of its theme from
      // the first frame; a page that never comes up is shown as it is after PAGE_WAIT.
      const std::string colour = wait_for_main_page(*app, created + SPLASH_TIME + PAGE_WAIT);
      if (colour.empty()) {
        TLOG_WARN("main page not drawn in time; showing the window as it is");
      } else {
        app->set_window_background("main", colour);
      }
      app->close_window("splash");
      app->show_window("main");
      app->focus_window("main");
    }).detach();
  } catch (const std::system_error&) {
    lib::panic("failed to spawn thread");
  }
}

}  // namespace tavrin::startup
