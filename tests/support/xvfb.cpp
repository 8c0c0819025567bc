/*
 * Starts Xvfb, reads the display number it writes to descriptor 3, and leaves display_ and DISPLAY
 * untouched when none arrives within 30 seconds.
 */
#include "tests/support/xvfb.h"

#include <chrono>
#include <cstdlib>

namespace tavrin::testing {

Xvfb::Xvfb(const std::string& screen)
    : server_({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
              ChildProcess::Options{.report_fd = 3}) {
  const auto number = server_.read_line(std::chrono::seconds(30));
  if (!number || number->empty()) return;
  display_ = ":" + *number;
  ::setenv("DISPLAY", display_.c_str(), 1);
}

}  // namespace tavrin::testing
