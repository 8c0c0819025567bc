// The ICE agent's connection set-up and data path:
//   BM_DialToConnected/netns    dial to connected over host candidates between two network
//                               namespaces (real UDP), 50 connections: median and p90 in ms
//   BM_EchoRoundTrips/{vnet,netns}  100-byte datagrams through the selected pair and back
// The netns cases need root (they make their own namespace pair) and are skipped otherwise.

#include "runtime/runtime.h"
#include "tests/support/ice_peers.h"
#include "tests/support/netns.h"
#include "vnet/virtual_net.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tavrin::ice::agent::agent_config::AgentConfig;
using tavrin::ice::candidate::CandidateType;
using tavrin::ice::network_type::NetworkType;
namespace ice_test = tavrin::test::ice;

// Without an argument c.net stays null, as in the netns cases; the vnet case passes a virtual
// network. Allowing only host candidates over IPv4 UDP keeps STUN and TURN servers out of the
// measurement.
AgentConfig host_config(std::shared_ptr<tavrin::vnet::Net> net = nullptr) {
  AgentConfig c;
  c.net = std::move(net);
  c.network_types = {NetworkType::Udp4};
  c.candidate_types = {CandidateType::Host};
  return c;
}

// Gives each peer a runtime constructed while the calling thread is inside that peer's namespace.
// On Linux a new thread inherits the network namespace of the thread that starts it, so each enter
// must come before the matching construction. Check ok before using a or b, since either may be
// null after a failure.
struct NetnsRuntimes {
  tavrin::test::NetnsPair ns;
  std::unique_ptr<tavrin::runtime::Runtime> a;
  std::unique_ptr<tavrin::runtime::Runtime> b;
  bool ok = false;
  NetnsRuntimes() {
    if (!ns.ok() || !ns.enter('a')) return;
    a = std::make_unique<tavrin::runtime::Runtime>();
    if (!ns.enter('b')) return;
    b = std::make_unique<tavrin::runtime::Runtime>();
    ns.leave();
    ok = true;
  }
  // The body runs before members are destroyed, so both runtimes are gone before ns is. Resetting
  // a null pointer does nothing, which covers a partly built object.
  ~NetnsRuntimes() {
    a.reset();
    b.reset();
  }
};

// Each agent is closed on its own runtime, and block_on waits for the first before the second
// starts. The results are dropped on purpose.
void close_pair(tavrin::runtime::Runtime& ra, tavrin::runtime::Runtime& rb, ice_test::PeerPair& p) {
  (void)ra.block_on(p.a.agent->close());
  (void)rb.block_on(p.b.agent->close());
}

void BM_DialToConnected(benchmark::State& state) {
  if (!tavrin::test::netns_available()) {
    state.SkipWithError("needs root for the namespace pair");
    return;
  }
  NetnsRuntimes rts;
  if (!rts.ok) {
    state.SkipWithError("namespace pair failed");
    return;
  }
  std::vector<double> ms;
  // Registered with one iteration, so the inner loop supplies all 50 samples.
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      // Pair creation, gathering and closing stay outside the benchmark's timer; t0 and t1 bracket
      // connect alone to give a sample per connection.
      state.PauseTiming();
      auto p = ice_test::make_pair(*rts.a, *rts.b, host_config(), host_config());
      if (!ice_test::gather_both(p, 10s)) {
        state.SkipWithError("gathering failed");
        return;
      }
      state.ResumeTiming();
      const auto t0 = std::chrono::steady_clock::now();
      auto [ca, cb] = ice_test::connect(*rts.a, *rts.b, p);
      const auto t1 = std::chrono::steady_clock::now();
      if (!ca || !cb) {
        state.SkipWithError("connect failed");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      state.PauseTiming();
      close_pair(*rts.a, *rts.b, p);
      state.ResumeTiming();
    }
  }
  // The percentiles index the sorted samples: with 50 of them the median is ms[25] and p90 is
  // ms[45]. Failures return earlier, so ms is not empty here.
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_DialToConnected)->Name("BM_DialToConnected/netns")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Connects once before the loop, so only echo traffic is timed. ra and rb may be the same runtime,
// as in the vnet case.
void echo_round_trips(benchmark::State& state, tavrin::runtime::Runtime& ra, tavrin::runtime::Runtime& rb,
                      AgentConfig a, AgentConfig b) {
  auto p = ice_test::make_pair(ra, rb, std::move(a), std::move(b));
  if (!ice_test::gather_both(p, 10s)) {
    state.SkipWithError("gathering failed");
    return;
  }
  auto [ca, cb] = ice_test::connect(ra, rb, p);
  if (!ca || !cb) {
    state.SkipWithError("connect failed");
    return;
  }
  constexpr int BATCH = 1000;
  std::int64_t done = 0;
  for (auto _ : state) {
    const int n = ice_test::echo(ra, ca, cb, BATCH);
    // A short batch fails the run instead of lowering the count, so every batch in done is a full
    // 1000 round trips. The break still reaches close_pair.
    if (n != BATCH) {
      state.SkipWithError("datagrams lost");
      break;
    }
    done += n;
  }
  state.SetItemsProcessed(done);
  // Each 100-byte datagram counts once per direction: one batch of 1000 adds 200,000 bytes.
  state.SetBytesProcessed(done * 100 * 2);
  close_pair(ra, rb, p);
}

void BM_EchoRoundTripsVnet(benchmark::State& state) {
  tavrin::runtime::Runtime rt;
  // Both virtual interfaces must hang off this one router for the peers to reach each other.
  auto router = std::make_shared<tavrin::vnet::Router>();
  auto net_a = std::make_shared<tavrin::vnet::VirtualNet>(router, tavrin::vnet::one_interface("eth0", {"192.0.2.1"}));
  auto net_b = std::make_shared<tavrin::vnet::VirtualNet>(router, tavrin::vnet::one_interface("eth0", {"192.0.2.2"}));
  echo_round_trips(state, rt, rt, host_config(net_a), host_config(net_b));
}
// Wall time includes waiting and work on other threads, which the calling thread's CPU time would
// miss. The reported time is per batch of 1000 round trips.
BENCHMARK(BM_EchoRoundTripsVnet)->Name("BM_EchoRoundTrips/vnet")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EchoRoundTripsNetns(benchmark::State& state) {
  if (!tavrin::test::netns_available()) {
    state.SkipWithError("needs root for the namespace pair");
    return;
  }
  NetnsRuntimes rts;
  if (!rts.ok) {
    state.SkipWithError("namespace pair failed");
    return;
  }
  echo_round_trips(state, *rts.a, *rts.b, host_config(), host_config());
}
BENCHMARK(BM_EchoRoundTripsNetns)->Name("BM_EchoRoundTrips/netns")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
