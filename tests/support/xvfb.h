#pragma once

// A private X server for a test: Xvfb picks a free display itself (-displayfd), DISPLAY is set
// to it, and the server is stopped by its pid when the object goes.

#include <string>
#include <sys/types.h>

namespace tavrin::testing {

class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1920x1080x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const noexcept { return !display_.empty(); }
  const std::string& display() const noexcept { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;  // ":N", empty when the server did not come up
};

}  // namespace tavrin::testing
