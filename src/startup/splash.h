#pragma once

// The splash window: sized from the primary monitor, shown once its page has loaded, swapped for
// "main" 4.2 s after it was made, or later once the main page has drawn itself.

#include "shell/application.h"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::startup {

struct Size {
  int width;
  int height;
  friend bool operator==(const Size&, const Size&) = default;
};

// The splash's inner size in logical pixels for a monitor of `width` x `height` physical pixels
// at `scale`; 768 x 512 without a monitor.
Size splash_size(std::optional<shell::Monitor> monitor);

// How long after the splash was made the main window replaces it.
inline constexpr std::chrono::nanoseconds SPLASH_TIME = std::chrono::milliseconds(4200);

// How much longer than SPLASH_TIME the main window waits for its page to draw itself.
inline constexpr std::chrono::nanoseconds PAGE_WAIT = std::chrono::seconds(10);

// The script that writes the build's version into the splash page.
std::string version_script();

// Builds and shows the window "splash". Main thread.
std::expected<void, std::string> create_splash(shell::Application& app);

// Starts the unnamed, detached reveal thread: at `created` + SPLASH_TIME (at once when that has
// passed), once the main page has drawn itself (at most PAGE_WAIT later), it gives "main" the
// page's background, then asks the shell to close "splash" and to show and focus "main".
void reveal_main_window(std::shared_ptr<shell::Application> app, std::chrono::steady_clock::time_point created);

}  // namespace tavrin::startup
