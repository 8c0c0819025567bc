// Data-channel throughput into headless Chromium, set against Chromium's own in the same run:
//   BM_ToChromium/ours       our peer connection sends, Chromium receives
//   BM_ToChromium/chromium   two peer connections inside Chromium's page
// Both send TAVRIN_BENCH_MB (default 100) MB per iteration in 16 KiB binary messages on one
// reliable ordered channel, the sender keeping at most 1 MiB buffered; the time is the
// receiver's, from the first message to the last. Chromium and our peer connection both run on
// side b of a namespace pair, so both transfers take the kernel's local path. rcvbuf_drops counts
// the datagrams side b's sockets had no room for, per iteration. Needs root and Debian's
// chromium (tests/browser-rtc's driver); skipped otherwise.

#include "ratio_reporter.h"
#include "rtc/peer/peer_connection.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "tests/support/browser_peer.h"
#include "tests/support/memory_transport.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>
#include <usrsctp.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

namespace asio = boost::asio;
using namespace tavrin;
using nlohmann::json;

constexpr std::size_t kMessage = 16384;

std::size_t total_bytes() {
  const char* mb = std::getenv("TAVRIN_BENCH_MB");
  const long n = mb ? std::atol(mb) : 100;
  const std::size_t bytes = static_cast<std::size_t>(n > 0 ? n : 100) * 1000 * 1000;
  return bytes / kMessage * kMessage;
}

// The browser and one connected channel of ours into it, made once for the whole run.
struct World {
  tavrin::testing::TempDir dir;
  std::unique_ptr<test::NetnsPair> ns;
  std::unique_ptr<tavrin::testing::BrowserPeer> browser;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> channel;
  std::string error;

  World() {
    if (error = tavrin::testing::BrowserPeer::unavailable(); !error.empty()) return;
    if (!test::netns_available()) {
      error = "needs root for the namespace pair";
      return;
    }
    std::signal(SIGPIPE, SIG_IGN);
    ns = std::make_unique<test::NetnsPair>();
    if (!ns->ok()) {
      error = "namespace pair";
      return;
    }
    browser = std::make_unique<tavrin::testing::BrowserPeer>(ns->exec_prefix('b'), dir.path() / "driver.log",
                                                             std::vector<std::string>{"throughput.js"});
    if (const auto ready = browser->next(); !ready.value("ok", false)) {
      error = "the browser did not start: " + ready.dump();
      return;
    }
    if (!ns->enter('b')) {
      error = "cannot enter the namespace";
      return;
    }
    rt = std::make_unique<runtime::Runtime>();
    ns->leave();
    error = connect();
  }

  std::string connect() {
    auto created = rt->block_on(rtc::PeerConnection::create({}));
    if (!created || !*created) return "peer connection";
    pc = **created;
    test::Waiter waiter;
    bool gathered = false;
    bool open = false;
    pc->on_local_candidate([&](std::string line) {
      if (line.empty()) waiter.update([&] { gathered = true; });
    });
    auto made = rt->block_on(pc->create_data_channel({"bulk", "", true}));
    if (!made || !*made) return "data channel";
    channel = made->value();
    channel->on_open([&] { waiter.update([&] { open = true; }); });
    auto offer = **rt->block_on(pc->create_offer());
    (void)rt->block_on(pc->set_local_description(offer));
    if (!waiter.wait([&] { return gathered; })) return "gathering";
    const auto local = **rt->block_on(pc->local_description());
    const auto answer = browser->call({{"op", "answer"}, {"sdp", local.sdp}});
    if (!answer.value("ok", false)) return "answer: " + answer.dump();
    auto applied =
        rt->block_on(pc->set_remote_description({rtc::SdpType::Answer, answer.at("sdp").get<std::string>()}));
    if (!applied || !*applied) return "remote description";
    const bool up = waiter.wait([&] { return open; }, std::chrono::seconds(60));
    // The handlers capture this frame.
    pc->on_local_candidate({});
    channel->on_open({});
    if (!up) return "the channel did not open";
    if (browser->wait("window.bulk_open").is_null()) return "page channel";
    return "";
  }

  ~World() {
    if (pc) (void)rt->block_on(pc->close());
    if (browser) browser->quit();
    channel.reset();
    pc.reset();
    rt.reset();
    browser.reset();
    ns.reset();
  }
};

World* world = nullptr;

// Datagrams side b's kernel dropped for want of room in a socket's receive buffer (the Udp
// RcvbufErrors of its /proc/net/snmp); -1 when it cannot be read.
double udp_receive_drops(test::NetnsPair& ns) {
  if (!ns.enter('b')) return -1;
  std::ifstream file("/proc/thread-self/net/snmp");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("Udp: ")) lines.push_back(line);
  }
  ns.leave();
  if (lines.size() != 2) return -1;
  std::istringstream names(lines[0]);
  std::istringstream values(lines[1]);
  for (std::string name, value; names >> name && values >> value;) {
    if (name == "RcvbufErrors") return std::atof(value.c_str());
  }
  return -1;
}

World& the_world() {
  if (!world) world = new World();
  return *world;
}

asio::awaitable<std::size_t> pump(std::shared_ptr<rtc::DataChannel> channel, std::size_t total) {
  const std::vector<std::uint8_t> chunk(kMessage, 0x5a);
  std::size_t sent = 0;
  while (sent < total) {
    // At most 1 MiB waiting in the channel, as the page's sender keeps it.
    while (channel->buffered_amount() > 1024 * 1024) (void)co_await runtime::sleep(std::chrono::milliseconds(1));
    if (!co_await channel->send(chunk)) break;
    sent += chunk.size();
  }
  co_return sent;
}

void BM_ToChromium(benchmark::State& state, bool ours) {
  World& w = the_world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const std::size_t total = total_bytes();
  std::size_t moved = 0;
  double stalled = 0;
  const double drops_before = udp_receive_drops(*w.ns);
  for (auto _ : state) {
    double ms = 0;
    if (ours) {
      if (w.browser->eval("reset_bulk()") != true) {
        state.SkipWithError("page count");
        return;
      }
      auto sent = w.rt->block_on(pump(w.channel, total));
      if (!sent || *sent != total) {
        state.SkipWithError("send failed");
        return;
      }
      const auto got = w.browser->wait(fmt::format("bulk.bytes >= {} && bulk.last - bulk.first", total), 300000);
      if (!got.is_number()) {
        state.SkipWithError("the page did not receive everything");
        return;
      }
      ms = got.get<double>();
      stalled += w.browser->eval("bulk.stalled").get<double>();
    } else {
      const auto got = w.browser->eval(fmt::format("loopback({}, {})", total, kMessage), std::chrono::minutes(5));
      if (!got.is_number()) {
        state.SkipWithError("the page's own transfer failed");
        return;
      }
      ms = got.get<double>();
    }
    state.SetIterationTime(ms / 1000.0);
    moved += total;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
  // Chromium's receiving socket overflowing is what costs the retransmissions below.
  if (const double drops_after = udp_receive_drops(*w.ns); drops_before >= 0 && drops_after >= 0) {
    state.counters["rcvbuf_drops"] = benchmark::Counter(drops_after - drops_before, benchmark::Counter::kAvgIterations);
  }
  if (ours) {
    // What the association went through: retransmissions and timeouts explain a slow run.
    struct sctpstat st {};
    usrsctp_get_stat(&st);
    state.counters["retrans"] = st.sctps_sendretransdata;
    state.counters["fast_rtx"] = st.sctps_sendfastretrans;
    state.counters["t3_timeouts"] = st.sctps_timodata;
    state.counters["sacks_in"] = st.sctps_recvsacks;
    // Time the receiver waited over 100 ms for the next message, per iteration.
    state.counters["stalled_ms"] = benchmark::Counter(stalled, benchmark::Counter::kAvgIterations);
  }
}

BENCHMARK_CAPTURE(BM_ToChromium, chromium, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK_CAPTURE(BM_ToChromium, ours, true)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<std::pair<std::string, std::string>> pairs{{"BM_ToChromium/ours", "BM_ToChromium/chromium"}};
  tavrin::bench::RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  delete world;
  return 0;
}
