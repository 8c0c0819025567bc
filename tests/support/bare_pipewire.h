#pragma once

// A PipeWire server of a test's own with nothing loaded but the native protocol and the access
// check: no factories,
// no nodes, no session manager. A client can connect, list and sync; every object it asks the
// server to create is refused. Ready once its socket exists; stopped by its pid on destruction.

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tavrin::testing {

class BarePipewire {
 public:
  BarePipewire();
  BarePipewire(const BarePipewire&) = delete;
  BarePipewire& operator=(const BarePipewire&) = delete;

  bool ready() const noexcept { return ready_; }
  // Its socket, for PIPEWIRE_REMOTE.
  std::string remote() const { return dir_.file("pipewire-0"); }

 private:
  TempDir dir_;
  ChildProcess server_;
  bool ready_ = false;
};

}  // namespace tavrin::testing
