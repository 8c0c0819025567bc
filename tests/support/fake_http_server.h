#pragma once

// A scripted HTTP(S) server on loopback standing in for the web service in tests.
//
//   testing::FakeHttpServer server(ca.issue_localhost());          // https://localhost:PORT
//   auto gate = std::make_shared<testing::Gate>();
//   server.script("POST", "/api/desktop-auth/refresh", testing::FakeReply::json(200, body).held_by(gate));
//   ... server.wait_for_requests("/api/desktop-auth/refresh", 1); gate->open(); ...
//
// Replies are scripted per method and path and used in order; the last one stays for later
// requests. An unscripted path gets 404 with an empty body. Every request is recorded (method,
// target, path, query, headers, body) before its reply waits for its delay or gate.

#include "tests/support/test_ca.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::testing {

class ServerThread;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;   // without "?"
  HeaderList headers;  // names in lower case, in the order sent
  std::string body;
  std::optional<std::string> server_name;  // the TLS SNI the client sent, if any
  // The first header of that name (lower case), if any.
  std::optional<std::string> header(std::string_view lower_name) const;
};

// Holds scripted replies back until the test opens it (any thread).
class Gate {
 public:
  void open() noexcept { open_.store(true); }
  bool is_open() const noexcept { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

struct FakeReply {
  std::uint16_t status = 200;
  std::string body;
  HeaderList headers;
  std::chrono::milliseconds delay{0};
  std::shared_ptr<Gate> gate;

  // With "Content-Type: application/json".
  static FakeReply json(std::uint16_t status, std::string body);
  static FakeReply text(std::uint16_t status, std::string body);
  FakeReply held_by(std::shared_ptr<Gate> g) && {
    gate = std::move(g);
    return std::move(*this);
  }
  FakeReply after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

class FakeHttpServer {
 public:
  // https with this certificate; plain http without one.
  explicit FakeHttpServer(std::optional<ServerCertificate> tls = std::nullopt);
  ~FakeHttpServer();

  // "https://localhost:{port}" or "http://127.0.0.1:{port}", without a trailing slash.
  std::string base_url() const;
  std::uint16_t port() const noexcept;

  void script(std::string method, std::string path, FakeReply reply);
  // Replies computed from the request (a service that checks what it is sent); takes precedence
  // over scripted replies for that method and path. Runs on the server's thread.
  using Handler = std::function<FakeReply(const RecordedRequest&)>;
  void handle(std::string method, std::string path, Handler handler);
  // Forgets every scripted reply and handler (recorded requests stay).
  void clear_scripts();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // Waits until `count` requests to `path` have arrived; false when `limit` passes first.
  bool wait_for_requests(std::string_view path, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool secure_;
  std::unique_ptr<ServerThread> server_;  // Asio stays out of this header
};

}  // namespace tavrin::testing
