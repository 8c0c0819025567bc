#pragma once

// A room signaling service on loopback (wss with a test certificate, or plain ws), for the room
// tests: rooms keyed by code, each with one host and the password hash it registered; guests are
// refused with an "error" (reason "no-host" or "password") or announced to the host with a
// "join"; offers, answers and candidates are relayed between them by join id.
//
//   testing::FakeSignaling service(ca.issue_localhost());
//   base = service.base();                       // "wss://localhost:{port}"
//   service.wait_until([](const auto& s) { return s.hosts_connected >= 1; });
//
// Faults, for connections that start from then on: hosts dropped after N messages the service
// sent them, guests closed as soon as they are accepted, and a black hole that accepts TCP and
// never answers the upgrade.

#include "tests/support/test_ca.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {

class ServerThread;

struct SignalingConnection {
  std::string role;  // "host", "guest", or "" for an address the service refused
  std::string room;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::vector<std::string> received;                         // text messages, as sent
  bool ended = false;
  std::optional<std::string> header(std::string_view lower_name) const;
};

struct SignalingRecord {
  std::vector<SignalingConnection> connections;
  std::size_t hosts_connected = 0;
  std::size_t guests_connected = 0;
  std::size_t black_holed = 0;
};

class FakeSignaling {
 public:
  explicit FakeSignaling(std::optional<ServerCertificate> tls = std::nullopt);
  ~FakeSignaling();
  FakeSignaling(const FakeSignaling&) = delete;
  FakeSignaling& operator=(const FakeSignaling&) = delete;

  // "wss://localhost:{port}" or "ws://127.0.0.1:{port}": what the program takes as its base.
  std::string base() const;

  // A host is closed once the service has sent it this many messages (0: right after the
  // upgrade). None: never.
  void drop_hosts_after(std::optional<std::size_t> messages);
  void close_guests_at_once(bool on);
  void black_hole(bool on);

  SignalingRecord record() const;
  bool wait_until(const std::function<bool(const SignalingRecord&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool secure_;
  std::unique_ptr<ServerThread> server_;
};

}  // namespace tavrin::testing
