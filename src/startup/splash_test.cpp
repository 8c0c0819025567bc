/*
 * Checks splash_size and version_script against fixed expected values, without opening a window.
 */
#include "startup/splash.h"

#include <gtest/gtest.h>

namespace tavrin::startup {
namespace {

// The expected sizes keep a 3:2 shape: 1104 / 736 is exactly 1.5, and a width of 728 gives 485.33,
// expected as 485. An absent monitor must give the same 768 x 512 as the 1280 x 720 one.
TEST(Splash, SizeFromThePrimaryMonitor) {
  // Monitors as GTK reports them: logical pixels and the scale factor.
  const std::pair<std::optional<shell::Monitor>, Size> cases[] = {
      {shell::Monitor{1920, 1080, 1}, {1104, 736}},
      {shell::Monitor{2560, 1440, 1}, {1104, 736}},
      {shell::Monitor{1366, 768, 1}, {792, 528}},
      {shell::Monitor{1280, 720, 1}, {768, 512}},
      {shell::Monitor{800, 600, 1}, {728, 485}},
      {shell::Monitor{683, 384, 2}, {540, 360}},     // 1366 x 768 at scale 2
      {std::nullopt, {768, 512}},
  };
  for (const auto& [monitor, size] : cases) {
    EXPECT_EQ(splash_size(monitor), size) << (monitor ? monitor->width : 0) << "x" << (monitor ? monitor->height : 0);
  }
}

TEST(Splash, VersionScript) {
  EXPECT_EQ(version_script(), "document.getElementById('version').textContent = '0.5.16';");
}

}  // namespace
}  // namespace tavrin::startup
