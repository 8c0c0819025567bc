// What the TURN server's address sends reaches the client's receive task: STUN responses and
// indications, ChannelData, and anything else a spoofer writes with that source. The input is a
// run of datagrams (two-byte big-endian length, then the bytes); the task must take each without
// crashing, count what it cannot use, and end only when its connection does.

#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "turn/client/client.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <vector>

using namespace tavrin;
using runtime::ConnResult;
using runtime::SocketAddr;

namespace {

const SocketAddr kServer{boost::asio::ip::make_address("127.0.0.1"), 3478};
const SocketAddr kLocal{boost::asio::ip::make_address("127.0.0.1"), 40000};

// Hands out the datagrams it was given as coming from the server, then fails as a closed socket.
class ScriptedConn final : public runtime::PacketConn {
 public:
  explicit ScriptedConn(std::deque<std::vector<std::uint8_t>> datagrams) : datagrams_(std::move(datagrams)) {}

  boost::asio::awaitable<ConnResult<void>> connect(SocketAddr) override { co_return ConnResult<void>{}; }
  boost::asio::awaitable<ConnResult<std::size_t>> recv(std::span<std::uint8_t> buf) override {
    auto r = co_await recv_from(buf);
    if (!r) co_return std::unexpected(r.error());
    co_return r->first;
  }
  boost::asio::awaitable<ConnResult<std::pair<std::size_t, SocketAddr>>> recv_from(
      std::span<std::uint8_t> buf) override {
    if (datagrams_.empty()) co_return std::unexpected(runtime::ConnError::other("script ended"));
    const auto d = std::move(datagrams_.front());
    datagrams_.pop_front();
    const auto n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    co_return std::pair{n, kServer};
  }
  boost::asio::awaitable<ConnResult<std::size_t>> send(std::span<const std::uint8_t> data) override {
    co_return data.size();
  }
  boost::asio::awaitable<ConnResult<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr) override {
    co_return data.size();
  }
  ConnResult<SocketAddr> local_addr() const override { return kLocal; }
  std::optional<SocketAddr> remote_addr() const override { return kServer; }
  boost::asio::awaitable<ConnResult<void>> close() override {
    closed.notify_one();
    co_return ConnResult<void>{};
  }

  runtime::Notify closed;

 private:
  std::deque<std::vector<std::uint8_t>> datagrams_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static runtime::Runtime rt;
  std::deque<std::vector<std::uint8_t>> datagrams;
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::size_t n = std::min<std::size_t>((std::size_t{data[at]} << 8) | data[at + 1], size - at - 2);
    datagrams.emplace_back(data + at + 2, data + at + 2 + n);
    at += 2 + n;
  }
  const auto count = datagrams.size();
  auto conn = std::make_shared<ScriptedConn>(std::move(datagrams));
  auto done = rt.block_on([&]() -> boost::asio::awaitable<bool> {
    turn::client::ClientConfig cfg;
    cfg.turn_server_addr = kServer.to_string();
    cfg.username = "user";
    cfg.password = "pass";
    cfg.conn = conn;
    auto client = co_await turn::client::Client::create(std::move(cfg));
    if (!client || !co_await (*client)->listen()) co_return false;
    // The receive task closes the connection once the script runs out, and not before.
    if (!co_await conn->closed.notified()) co_return false;
    if ((*client)->discarded_datagrams() > count) co_return false;
    (void)co_await (*client)->close();
    co_return true;
  }());
  if (!done || !*done) std::abort();
  return 0;
}
