#pragma once

// A private D-Bus daemon for a test: a configuration of its own with no service directories (so
// nothing is activated behind the test's back) that lets any client own any name, listening on
// a socket in a fresh directory. Ready once the daemon has printed its address; stopped by its
// pid on destruction.

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tavrin::testing {

class PrivateBus {
 public:
  PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ready() const noexcept { return !address_.empty(); }
  // Its address for DBUS_SESSION_BUS_ADDRESS or dbus_connection_open; empty when not ready.
  const std::string& address() const noexcept { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  ChildProcess daemon_;
};

}  // namespace tavrin::testing
