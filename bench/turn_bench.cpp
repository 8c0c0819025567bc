// The TURN relay's cost against a direct UDP path, on loopback with a coturn this benchmark
// starts (and stops by its pid):
//   BM_RoundTrip/direct    100-byte datagram to a UDP echo peer and back
//   BM_RoundTrip/relayed   the same through an allocation (ChannelData once the channel is bound)
//   BM_RelayedSend         1000-byte datagrams sent through the relay, counted at the peer: bytes/s
//   BM_SendStall/plain     one 200-byte send through the bound channel
//   BM_SendStall/refresh   the same send made while a permission refresh (CreatePermission to the
//                          server, answered) holds the relayed connection: the send-path stall

#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/udp_conn.h"
#include "tests/support/coturn.h"
#include "turn/client/client.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tavrin::runtime::SocketAddr;
namespace runtime = tavrin::runtime;
namespace turn = tavrin::turn;
const auto LOOPBACK = boost::asio::ip::make_address("127.0.0.1");

boost::asio::awaitable<void> echo_peer(std::shared_ptr<runtime::UdpConn> peer, std::shared_ptr<std::atomic<long>> seen) {
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    auto got = co_await peer->recv_from(buf);
    if (!got) co_return;
    seen->fetch_add(1);
    if (got->first <= 100) (void)co_await peer->send_to(std::span(buf.data(), got->first), got->second);
  }
}

struct Setup {
  tavrin::test::Coturn coturn{{"--lt-cred-mech", "--user=alice:correct-horse"}};
  runtime::Runtime rt;
  std::shared_ptr<runtime::UdpConn> peer;
  std::shared_ptr<runtime::UdpConn> direct;
  std::shared_ptr<turn::client::Client> client;
  std::shared_ptr<turn::client::relay_conn::RelayConn> relay;
  std::shared_ptr<std::atomic<long>> seen = std::make_shared<std::atomic<long>>(0);
  bool ok = false;

  Setup() {
    if (!coturn.ready()) return;
    peer = *runtime::UdpConn::bind(rt.executor(), {LOOPBACK, 0});
    direct = *runtime::UdpConn::bind(rt.executor(), {LOOPBACK, 0});
    rt.spawn(echo_peer(peer, seen));
    for (int i = 0; i < 50 && !relay; ++i) {
      auto r = rt.block_on(allocate());
      if (!r || !*r) std::this_thread::sleep_for(100ms);  // coturn still starting
    }
    if (!relay) return;
    // Bind the channel: the first sends go in Send indications.
    for (int i = 0; i < 200; ++i) {
      auto state = rt.block_on(relay->bind_state(*peer->local_addr()));
      if (state && *state == turn::client::binding::ChannelBindState::Ready) {
        ok = true;
        break;
      }
      (void)rt.block_on(round_trip(*relay));
      std::this_thread::sleep_for(10ms);
    }
  }

  boost::asio::awaitable<bool> allocate() {
    turn::client::ClientConfig cfg;
    cfg.turn_server_addr = coturn.addr();
    cfg.username = "alice";
    cfg.password = "correct-horse";
    cfg.conn = *runtime::UdpConn::bind(co_await boost::asio::this_coro::executor, {LOOPBACK, 0});
    auto c = co_await turn::client::Client::create(std::move(cfg));
    if (!c) co_return false;
    (void)co_await (*c)->listen();
    auto r = co_await (*c)->allocate();
    if (!r) {
      co_await (*c)->cancel();
      co_return false;
    }
    client = *c;
    relay = *r;
    co_return true;
  }

  boost::asio::awaitable<bool> round_trip(runtime::PacketConn& conn) {
    std::vector<std::uint8_t> buf(100, 7);
    if (!co_await conn.send_to(buf, *peer->local_addr())) co_return false;
    auto got = co_await runtime::with_timeout(1s, conn.recv_from(buf));
    co_return got && *got;
  }

  ~Setup() {
    if (relay) (void)rt.block_on(relay->close());
    if (client) (void)rt.block_on(client->close());
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_RoundTrip(benchmark::State& state) {
  auto& s = setup();
  if (!s.ok) {
    state.SkipWithError("no allocation on coturn");
    return;
  }
  runtime::PacketConn& conn = state.range(0) == 0 ? static_cast<runtime::PacketConn&>(*s.direct) : *s.relay;
  for (auto _ : state) {
    auto r = s.rt.block_on(s.round_trip(conn));
    if (!r || !*r) state.SkipWithError("a datagram was lost");
  }
  state.SetLabel(state.range(0) == 0 ? "direct" : "relayed");
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RelayedSend(benchmark::State& state) {
  auto& s = setup();
  if (!s.ok) {
    state.SkipWithError("no allocation on coturn");
    return;
  }
  const std::vector<std::uint8_t> payload(1000, 1);
  const auto target = *s.peer->local_addr();
  for (auto _ : state) {
    auto r = s.rt.block_on([&]() -> boost::asio::awaitable<bool> {
      for (int i = 0; i < 100; ++i) {
        if (!co_await s.relay->send_to(payload, target)) co_return false;
      }
      co_return true;
    }());
    if (!r || !*r) state.SkipWithError("send failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100 * 1000);
}
BENCHMARK(BM_RelayedSend)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendStall(benchmark::State& state) {
  auto& s = setup();
  if (!s.ok) {
    state.SkipWithError("no allocation on coturn");
    return;
  }
  const bool refreshing = state.range(0) == 1;
  // Over 100 bytes: the peer does not echo it, so nothing piles up in the relay's inbound queue.
  const std::vector<std::uint8_t> payload(200, 3);
  const auto target = *s.peer->local_addr();
  for (auto _ : state) {
    auto took = s.rt.block_on([&]() -> boost::asio::awaitable<std::optional<double>> {
      std::optional<runtime::Task<void>> refresh;
      if (refreshing) {
        auto started = co_await s.relay->start_permission_refresh();
        refresh.emplace(std::move(started));
      }
      const auto start = std::chrono::steady_clock::now();
      auto sent = co_await s.relay->send_to(payload, target);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      if (refresh) (void)co_await std::move(*refresh).join();
      if (!sent) co_return std::nullopt;
      co_return elapsed.count();
    }());
    if (!took || !*took) {
      state.SkipWithError("send failed");
      return;
    }
    state.SetIterationTime(**took);
  }
  state.SetLabel(refreshing ? "during a permission refresh" : "plain");
}
BENCHMARK(BM_SendStall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace


