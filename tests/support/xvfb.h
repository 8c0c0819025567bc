#pragma once

// A private X server for a test: Xvfb picks a free display itself (-displayfd), ready once it
// has reported it; DISPLAY is then set to it, and the server is stopped by its pid when the
// object goes. It never resets when its last client leaves (-noreset), as the app tests' server
// (tests/e2e/with-xvfb.sh).

#include <string>

#include "tests/support/child_process.h"

namespace tavrin::testing {

class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1920x1080x24");
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ready() const noexcept { return !display_.empty(); }
  const std::string& display() const noexcept { return display_; }

 private:
  ChildProcess server_;
  std::string display_;  // ":N", empty when the server did not come up
};

}  // namespace tavrin::testing
