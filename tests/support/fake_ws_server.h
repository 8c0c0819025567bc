#pragma once

// A scripted WebSocket server (wss with a certificate, ws without) on loopback.
//
//   testing::FakeWsServer server(ca.issue_localhost());
//   server.script({testing::WsStep::text("hello"), testing::WsStep::ping("p")});
//   connect to server.url("/media") ...
//
// Each new connection records its upgrade request, runs the script's steps in order, then echoes
// every text and binary message back until the peer closes. Everything it receives is recorded:
// messages, pongs, and the peer's close code.

#include "tests/support/fake_http_server.h"
#include "tests/support/test_ca.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {

struct WsStep {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Close, Stall, Paced, CloseThenDrop, AnswerCloseThenDrop };
  Kind kind;
  std::string data;
  std::uint16_t code = 1000;
  std::size_t chunk = 0;               // Paced: bytes per message
  std::chrono::milliseconds every{0};  // Paced: one message per this long

  static WsStep text(std::string s) { return {Kind::Text, std::move(s), 0}; }
  static WsStep binary(std::string bytes) { return {Kind::Binary, std::move(bytes), 0}; }
  static WsStep ping(std::string payload) { return {Kind::Ping, std::move(payload), 0}; }
  static WsStep close(std::uint16_t code, std::string reason = {}) { return {Kind::Close, std::move(reason), code}; }
  // The close handshake, then the TCP connection closed without a TLS close_notify, as many
  // servers end: started by the server, or answering the client's close.
  static WsStep close_then_drop(std::uint16_t code) { return {Kind::CloseThenDrop, {}, code}; }
  static WsStep answer_close_then_drop(std::uint16_t code) { return {Kind::AnswerCloseThenDrop, {}, code}; }
  // Reads nothing and answers nothing until the connection drops.
  static WsStep stall() { return {Kind::Stall, {}, 0}; }
  // `bytes` as binary messages of `chunk` bytes (the last may be shorter), one each `every` on
  // the server's clock from the step's start, as a live media source sends them.
  static WsStep paced(std::string bytes, std::size_t chunk, std::chrono::milliseconds every) {
    return {Kind::Paced, std::move(bytes), 0, chunk, every};
  }
};

struct WsReceived {
  bool text;
  std::string data;
};

struct WsConnectionRecord {
  RecordedRequest upgrade;
  std::vector<WsReceived> messages;
  std::vector<std::string> pongs;
  std::optional<std::uint16_t> close_code;  // the peer's close frame
  bool ended = false;
};

class FakeWsServer {
 public:
  explicit FakeWsServer(std::optional<ServerCertificate> tls = std::nullopt);
  ~FakeWsServer();

  // "wss://localhost:{port}{path}" (or ws://127.0.0.1 for a plain server).
  std::string url(std::string_view path) const;
  std::uint16_t port() const noexcept;
  // For connections that start from now on.
  void script(std::vector<WsStep> steps);

  std::vector<WsConnectionRecord> connections() const;
  // Waits until `done` holds for the records; false when `limit` passes first.
  bool wait_until(const std::function<bool(const std::vector<WsConnectionRecord>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool secure_;
  std::unique_ptr<ServerThread> server_;  // Asio stays out of this header
};

}  // namespace tavrin::testing
