#pragma once

// A coturn that a test starts on 127.0.0.1 (free ports, its own log, pid and database files in
// a fresh directory, realm "tavrin.test", loopback peers allowed, verbose log) with extra
// options, and stops by the pid it started.

#include "tests/support/peer_process.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test {

// A port free for both UDP and TCP on 127.0.0.1 right now.
std::uint16_t free_loopback_port();

class Coturn {
 public:
  // A fresh directory for the server's files (and any certificate the options name).
  static std::filesystem::path make_dir();
  // Listens on `port` (0: a free one) with TLS off unless `extra` turns it on.
  Coturn(std::vector<std::string> extra, std::filesystem::path dir, std::uint16_t port = 0);
  explicit Coturn(std::vector<std::string> extra) : Coturn(std::move(extra), make_dir()) {}
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  bool started() const { return process_ && process_->running() && port_ != 0; }
  std::uint16_t port() const noexcept { return port_; }
  std::string addr() const;  // 127.0.0.1:port
  std::string log() const;

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::optional<PeerProcess> process_;
};

}  // namespace tavrin::test
