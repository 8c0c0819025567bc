#pragma once

// A coturn that a test starts: by default on 127.0.0.1 and a free port, with its log, pid and
// database files in a fresh directory, realm "tavrin.test", loopback peers allowed, a verbose
// log, TLS off unless the options name a certificate. Ready once it listens on its port for UDP
// and TCP (and on the TLS port the options name), as its own network namespace shows; stopped
// by the pid it was started with.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tavrin::test {

// A port free for both UDP and TCP on 127.0.0.1 right now.
std::uint16_t free_loopback_port();

struct CoturnOptions {
  std::vector<std::string> extra{};   // further options: credentials, certificate, --stun-only
  std::string address = "127.0.0.1";  // listening and relay address
  std::uint16_t port = 0;             // 0: a free one on loopback
  std::vector<std::string> prefix{};  // the command it runs under (a namespace's exec prefix)
};

class Coturn {
 public:
  explicit Coturn(CoturnOptions options);
  explicit Coturn(std::vector<std::string> extra) : Coturn(CoturnOptions{.extra = std::move(extra)}) {}
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  bool ready() const noexcept { return ready_; }
  std::uint16_t port() const noexcept { return port_; }
  std::string addr() const;  // address:port
  std::string log() const;

 private:
  testing::TempDir dir_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::optional<testing::ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace tavrin::test
