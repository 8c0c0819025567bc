/*
 * Connects two peer connections over UDP between two network namespaces and sends one message each
 * way over a data channel. Each side has its own runtime, created while the calling thread is
 * inside that side's namespace. Signalling is done by hand in the test body: a description is
 * passed across only after its side has finished gathering. Callbacks change shared test state
 * through one waiter, and the main thread waits on conditions over that state before it takes the
 * next step.
 */
#include "rtc/peer/peer_connection.h"

#include "runtime/runtime.h"
#include "tests/support/memory_transport.h"
#include "tests/support/netns.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tavrin::rtc {
namespace {

namespace asio = boost::asio;

struct Side {
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<PeerConnection> pc;
  std::vector<std::shared_ptr<DataChannel>> incoming;
  bool gathered = false;
  PeerConnectionState state = PeerConnectionState::New;
};

// The callbacks keep references to `side` and `waiter`, so both have to outlive the connection's
// use of them.
void watch(Side& side, test::Waiter& waiter) {
  side.pc->on_state([&](PeerConnectionState s) { waiter.update([&] { side.state = s; }); });
  side.pc->on_data_channel([&](std::shared_ptr<DataChannel> c) { waiter.update([&] { side.incoming.push_back(c); }); });
  side.pc->on_local_candidate([&](std::string line) {
    // Candidate lines themselves are dropped; only the empty line that ends gathering matters,
    // because the descriptions are read again afterwards.
    if (line.empty()) waiter.update([&] { side.gathered = true; });
  });
}

TEST(RtcNetns, TwoPeerConnectionsOverRealUdpExchangeMessages) {
  if (!test::netns_available()) GTEST_SKIP() << "needs root and the ip tool";
  test::NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  Side a, b;
  // On Linux a new thread inherits its creator's network namespace, so the switch has to come
  // before the runtime is constructed.
  ASSERT_TRUE(ns.enter('a'));
  a.rt = std::make_unique<runtime::Runtime>();
  ASSERT_TRUE(ns.enter('b'));
  b.rt = std::make_unique<runtime::Runtime>();
  ns.leave();

  test::Waiter waiter;
  for (Side* s : {&a, &b}) {
    // Two results are nested: the outer one tells whether the coroutine ran to its end, the inner
    // one whether creation succeeded.
    auto pc = s->rt->block_on(PeerConnection::create({}));
    ASSERT_TRUE(pc && *pc) << (pc ? pc->error() : "join");
    s->pc = **pc;
    watch(*s, waiter);
  }
  auto ctrl = **a.rt->block_on(a.pc->create_data_channel({"ctrl", "", true}));
  auto audio = **a.rt->block_on(a.pc->create_data_channel({"audio", "", false}));
  int opened = 0;
  for (auto& c : {ctrl, audio}) c->on_open([&] { waiter.update([&] { ++opened; }); });

  auto offer = **a.rt->block_on(a.pc->create_offer());
  ASSERT_TRUE(*a.rt->block_on(a.pc->set_local_description(offer)));
  ASSERT_TRUE(waiter.wait([&] { return a.gathered; }));
  // Asks for the local description again instead of reusing `offer`, which was made before
  // gathering; no candidate is passed to the other side separately.
  ASSERT_TRUE(*b.rt->block_on(b.pc->set_remote_description(**a.rt->block_on(a.pc->local_description()))));
  auto answer = **b.rt->block_on(b.pc->create_answer());
  ASSERT_TRUE(*b.rt->block_on(b.pc->set_local_description(answer)));
  ASSERT_TRUE(waiter.wait([&] { return b.gathered; }));
  ASSERT_TRUE(*a.rt->block_on(a.pc->set_remote_description(**b.rt->block_on(b.pc->local_description()))));

  // `opened` counts the two channels on the creating side, `incoming` the two announced on the
  // other.
  ASSERT_TRUE(waiter.wait([&] {
    return a.state == PeerConnectionState::Connected && b.state == PeerConnectionState::Connected && opened == 2 &&
           b.incoming.size() == 2;
  }));

  std::vector<std::string> got;
  auto record = [&](DataChannelMessage m) -> asio::awaitable<void> {
    waiter.update([&] { got.push_back(std::string(m.binary ? "bin:" : "txt:") + std::string(m.text())); });
    co_return;
  };
  b.incoming[0]->on_message(record);
  ctrl->on_message(record);
  EXPECT_TRUE(*a.rt->block_on(ctrl->send_text("ping")));
  EXPECT_TRUE(*b.rt->block_on(b.incoming[0]->send(std::vector<std::uint8_t>{'p', 'o', 'n', 'g'})));
  ASSERT_TRUE(waiter.wait([&] { return got.size() == 2; }));
  // The two messages arrive on different sides in no fixed order; sorting puts "bin:" before
  // "txt:".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"bin:pong", "txt:ping"}));

  (void)a.rt->block_on(a.pc->close());
  (void)b.rt->block_on(b.pc->close());
  // Connections and channels are released while their runtimes still exist.
  a.pc.reset();
  b.pc.reset();
  ctrl.reset();
  audio.reset();
  b.incoming.clear();
  a.rt.reset();
  b.rt.reset();
}

}  // namespace
}  // namespace tavrin::rtc
