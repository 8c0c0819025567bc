// The data-channel stack between two of our peer connections:
//   BM_OfferToOpen/{vnet,netns}     from create_offer to the channel open on both sides, host
//                                   candidates, no trickle (ms per connection)
//   BM_Throughput/{vnet,netns}      16 KiB binary messages on one reliable ordered channel,
//                                   sender paced by the buffered amount (bytes/s)
// The netns cases need root (they make their own namespace pair) and are skipped otherwise.

#include "rtc/peer/peer_connection.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "tests/support/memory_transport.h"
#include "tests/support/netns.h"
#include "vnet/virtual_net.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace {

namespace asio = boost::asio;
using namespace tavrin;
using rtc::PeerConnection;

// Holds what both ends of a connection run on. The netns case uses one runtime per namespace,
// while the vnet case puts both peers on rt_a and leaves rt_b null. Members are destroyed in
// reverse order, so the runtimes go before the namespace pair they were created in.
struct World {
  std::optional<test::NetnsPair> ns;
  std::unique_ptr<runtime::Runtime> rt_a;
  std::unique_ptr<runtime::Runtime> rt_b;
  std::shared_ptr<vnet::Net> net_a;
  std::shared_ptr<vnet::Net> net_b;
  // Stays false on every early return from the constructor. Check it before calling a() or b(),
  // since rt_a may still be null.
  bool ok = false;

  explicit World(bool netns) {
    if (netns) {
      if (!test::netns_available()) return;
      ns.emplace();
      if (!ns->ok() || !ns->enter('a')) return;
      // Built between enter('a') and enter('b') because a Linux network namespace belongs to the
      // thread, and threads started from it inherit it.
      rt_a = std::make_unique<runtime::Runtime>();
      if (!ns->enter('b')) return;
      rt_b = std::make_unique<runtime::Runtime>();
      ns->leave();
    } else {
      // One router joins the two nets, so each side can reach the other's address. In the netns
      // case net_a and net_b stay null.
      auto router = std::make_shared<vnet::Router>();
      net_a = std::make_shared<vnet::VirtualNet>(router, vnet::one_interface("eth0", {"192.0.2.1"}));
      net_b = std::make_shared<vnet::VirtualNet>(router, vnet::one_interface("eth0", {"192.0.2.2"}));
      rt_a = std::make_unique<runtime::Runtime>();
    }
    ok = true;
  }
  runtime::Runtime& a() { return *rt_a; }
  runtime::Runtime& b() { return rt_b ? *rt_b : *rt_a; }
};

struct Connected {
  std::shared_ptr<PeerConnection> a, b;
  std::shared_ptr<rtc::DataChannel> sender, receiver;
};

// Runs the whole offer/answer exchange from the calling thread, blocking on each side's runtime in
// turn. Returns nullopt if a peer cannot be created or a wait fails.
std::optional<Connected> connect(World& w) {
  test::Waiter waiter;
  bool a_done = false, b_done = false;
  // Counts one for the sender's on_open and one for the channel arriving at b, so 2 means both
  // sides have it.
  int opened = 0;
  std::shared_ptr<rtc::DataChannel> receiver;
  rtc::PeerConfiguration ca, cb;
  ca.net = w.net_a;
  cb.net = w.net_b;
  auto a = w.a().block_on(PeerConnection::create(ca));
  auto b = w.b().block_on(PeerConnection::create(cb));
  if (!a || !*a || !b || !*b) return std::nullopt;
  Connected c{**a, **b, nullptr, nullptr};
  // An empty candidate line marks the end of gathering.
  c.a->on_local_candidate([&](std::string l) { if (l.empty()) waiter.update([&] { a_done = true; }); });
  c.b->on_local_candidate([&](std::string l) { if (l.empty()) waiter.update([&] { b_done = true; }); });
  c.b->on_data_channel([&](std::shared_ptr<rtc::DataChannel> ch) { waiter.update([&] { receiver = ch; ++opened; }); });
  // Created before the offer, so that the offer has a data section to negotiate.
  c.sender = **w.a().block_on(c.a->create_data_channel({"audio", "", true}));
  c.sender->on_open([&] { waiter.update([&] { ++opened; }); });
  auto offer = **w.a().block_on(c.a->create_offer());
  (void)w.a().block_on(c.a->set_local_description(offer));
  // Without trickle the candidates must travel inside the description, so wait for gathering and
  // then send local_description() rather than the earlier offer.
  if (!waiter.wait([&] { return a_done; })) return std::nullopt;
  (void)w.b().block_on(c.b->set_remote_description(**w.a().block_on(c.a->local_description())));
  auto answer = **w.b().block_on(c.b->create_answer());
  (void)w.b().block_on(c.b->set_local_description(answer));
  if (!waiter.wait([&] { return b_done; })) return std::nullopt;
  (void)w.a().block_on(c.a->set_remote_description(**w.b().block_on(c.b->local_description())));
  if (!waiter.wait([&] { return opened == 2; })) return std::nullopt;
  c.receiver = receiver;
  // The handlers above capture this frame: replace them before it ends.
  c.a->on_local_candidate({});
  c.b->on_local_candidate({});
  c.b->on_data_channel({});
  c.sender->on_open({});
  return c;
}

void close(World& w, Connected& c) {
  (void)w.a().block_on(c.a->close());
  (void)w.b().block_on(c.b->close());
}

// Times all of connect(), including the creation of both peer connections; closing them is left
// out by the pause.
void BM_OfferToOpen(benchmark::State& state, bool netns) {
  World w(netns);
  if (!w.ok) {
    state.SkipWithError("needs root for the namespace pair");
    return;
  }
  for (auto _ : state) {
    auto c = connect(w);
    if (!c) {
      state.SkipWithError("connection failed");
      return;
    }
    state.PauseTiming();
    close(w, *c);
    state.ResumeTiming();
  }
}

// Returns the bytes handed to the channel, which fall short of messages * 16384 if a send fails.
asio::awaitable<std::size_t> pump(std::shared_ptr<rtc::DataChannel> channel, std::size_t messages) {
  const std::vector<std::uint8_t> chunk(16384, 0x5a);
  std::size_t sent = 0;
  for (std::size_t i = 0; i < messages; ++i) {
    // Keep at most 1 MiB waiting in the channel, as an application would.
    while (channel->buffered_amount() > 1024 * 1024) (void)co_await runtime::sleep(std::chrono::milliseconds(1));
    if (!co_await channel->send(chunk)) break;
    sent += chunk.size();
  }
  co_return sent;
}

void BM_Throughput(benchmark::State& state, bool netns) {
  World w(netns);
  if (!w.ok) {
    state.SkipWithError("needs root for the namespace pair");
    return;
  }
  // Connected once, outside the timed loop, so setup does not count towards throughput.
  auto c = connect(w);
  if (!c) {
    state.SkipWithError("connection failed");
    return;
  }
  test::Waiter waiter;
  std::size_t received = 0;
  c->receiver->on_message([&](rtc::DataChannelMessage m) -> asio::awaitable<void> {
    waiter.update([&] { received += m.data.size(); });
    co_return;
  });
  constexpr std::size_t kMessages = 2048;  // 32 MiB
  std::size_t total = 0;
  for (auto _ : state) {
    // received keeps growing across iterations, so each one measures from its own start: the
    // second begins at 33554432 and waits for 67108864.
    const std::size_t before = received;
    auto sent = w.a().block_on(pump(c->sender, kMessages));
    if (!sent || *sent != kMessages * 16384) {
      state.SkipWithError("send failed");
      break;
    }
    // Waiting inside the timed loop makes the figure cover delivery, not just queueing at the
    // sender.
    if (!waiter.wait([&] { return received - before >= *sent; }, std::chrono::seconds(60))) {
      state.SkipWithError("messages lost");
      break;
    }
    total += *sent;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  // The handler refers to waiter and received on this frame, so drop it before they go away.
  c->receiver->on_message({});
  close(w, *c);
}

// Real time, because this thread mostly waits in block_on and its CPU time would miss the
// runtimes' work.
BENCHMARK_CAPTURE(BM_OfferToOpen, vnet, false)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK_CAPTURE(BM_OfferToOpen, netns, true)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK_CAPTURE(BM_Throughput, vnet, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Throughput, netns, true)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

