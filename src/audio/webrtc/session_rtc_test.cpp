// Two collaborator sessions joined by two real peer connections of the data-channel stack (ICE,
// DTLS, SCTP), on an in-memory network and over real UDP between two network namespaces: the
// offering end creates and wires its channels as a host peer does, the answering end receives
// them through the guest's channel handler.
#include "audio/webrtc/channels.h"
#include "audio/webrtc/events.h"
#include "audio/webrtc/registry.h"
#include "audio/webrtc/rtc_link.h"
#include "runtime/runtime.h"
#include "tests/support/memory_transport.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"
#include "tests/support/webrtc_doubles.h"
#include "vnet/virtual_net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace tavrin::audio::webrtc {
namespace {

namespace asio = boost::asio;
using graph::NetCodec;
using graph::OpusApplication;
using graph::WebRtcProfile;
using registry::SharedPeer;
using registry::SharedSession;

// Builds two ends, host and guest, in one process and lets them talk through real peer
// connections. SetUp() gives each end a session, a peer entry and its event wiring; negotiate()
// then passes offer and answer across by hand, and a test waits for what follows in the registry
// and the captured events. Handlers must be in place before negotiate(), as the channel can open
// soon after it. The constant here marks a ping not yet measured: it is stored in both ends' ping
// cells, and any other value there means a ping was answered.
constexpr std::uint32_t UNMEASURED = std::numeric_limits<std::uint32_t>::max();

// `rt` is borrowed from the fixture: the shared runtime in memory, the end's own one between
// namespaces. `gathered` is set by a network callback, so it is written and read only through the
// fixture's waiter.
struct End {
  runtime::Runtime* rt = nullptr;
  std::string node;
  SharedSession session;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<RtcConnection> connection;
  SharedPeer peer;
  bool gathered = false;
};

// The connection is taken by value, so the coroutine frame keeps it alive across the await. A null
// result reports failure and is caught by the assertion in SetUp().
asio::awaitable<std::shared_ptr<Channel>> host_ctrl(std::shared_ptr<rtc::PeerConnection> pc) {
  // A named local: g++ 12 destroys a braced temporary of a co_await expression twice.
  rtc::DataChannelInit init{"ctrl", "", true};
  auto made = co_await pc->create_data_channel(std::move(init));
  if (!made) co_return nullptr;
  co_return std::make_shared<RtcChannel>(*made);
}

// A coroutine only so that block_on() constructs the object inside the runtime of its end.
asio::awaitable<std::shared_ptr<RtcConnection>> wrap(std::shared_ptr<rtc::PeerConnection> pc) {
  co_return std::make_shared<RtcConnection>(std::move(pc));
}

// Parameter: over real UDP between two namespaces (each end's runtime lives in its own).
class SessionsOverTheStack : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    (void)test::captured_events();
    const bool netns = GetParam();
    if (netns) {
      if (!test::netns_available()) GTEST_SKIP() << "needs root and the ip tool";
      ns_.emplace();
      ASSERT_TRUE(ns_->ok());
      // On Linux a new thread inherits the network namespace of the thread that creates it, so
      // each runtime is built while this thread is inside that end's namespace.
      ASSERT_TRUE(ns_->enter('a'));
      host_rt_ = std::make_unique<runtime::Runtime>();
      ASSERT_TRUE(ns_->enter('b'));
      guest_rt_ = std::make_unique<runtime::Runtime>();
      ns_->leave();
    }
    host_.rt = netns ? host_rt_.get() : &rt_;
    guest_.rt = netns ? guest_rt_.get() : &rt_;
    // A parameterized name holds a slash, as in "Test/InMemory". The node becomes, for example,
    // "Alice-Test-InMemory", which keeps the sessions and events of different tests apart.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '-');
    auto router = std::make_shared<vnet::Router>();
    // The ends announce different names and channel counts, so metadata that came back to its own
    // sender would not match what the tests expect.
    for (auto [end, ip, name, channels] :
         {std::tuple{&host_, "192.0.2.1", "Alice", 2u}, std::tuple{&guest_, "192.0.2.2", "Bob", 1u}}) {
      end->node = std::string(name) + "-" + test;
      end->session = registry::get_or_create(end->node, 64000, OpusApplication::Audio);
      registry::set_identity(end->node, name, channels, NetCodec::Opus, WebRtcProfile::Collaborator);
      rtc::PeerConfiguration config;
      // Between namespaces `net` stays unset and the stack uses real sockets. In memory both ends
      // hang on the one router, each with its own address.
      if (!netns) config.net = std::make_shared<vnet::VirtualNet>(router, vnet::one_interface("eth0", {ip}));
      auto pc = end->rt->block_on(rtc::PeerConnection::create(std::move(config)));
      ASSERT_TRUE(pc && *pc);
      end->pc = **pc;
      // An empty line marks the end of gathering. The callback keeps a pointer into the fixture,
      // so the connections have to be closed before the fixture goes.
      end->pc->on_local_candidate([this, end](std::string line) {
        if (line.empty()) waiter_.update([&] { end->gathered = true; });
      });
      end->connection = *end->rt->block_on(wrap(end->pc));
      // One key on both ends, as a connection id is.
      end->peer = std::make_shared<session::PeerState>("conn-" + test, end->connection);
      end->peer->ping_ms->store(UNMEASURED);
      test::insert_peer(rt_, end->session, end->peer);
      channels::wire_peer_events(end->connection, end->peer->key, end->node, end->peer->peer_id, end->session);
    }
    // The offering end wires its own "ctrl"; the answering end gets it through its handler.
    auto ctrl = *host_.rt->block_on(host_ctrl(host_.pc));
    ASSERT_TRUE(ctrl);
    host_.peer->ctrl_channel.set(ctrl);
    const auto& h = *host_.session;
    channels::wire_ctrl_channel(host_.node, ctrl, host_.peer->ping_ms, host_.peer->liveness, host_.peer->name,
                                host_.peer->channels, host_.peer->peer_id, h.local_name, h.channels, h.profile,
                                h.codec);
    guest_.connection->on_data_channel(
        channels::guest_channel_handler(guest_.peer->key, guest_.node, guest_.session, guest_.peer->peer_id));
  }

  // This runs after a skipped or failed SetUp() too, hence the check; an end with a connection has
  // had its runtime set earlier.
  void TearDown() override {
    for (End* e : {&host_, &guest_}) {
      if (e->pc) (void)e->rt->block_on(e->pc->close());
    }
  }

  // No candidate travels separately. Each side waits for its gathering to end and reads its local
  // description again, so that the text handed over holds the candidates. `tamper_offer` edits
  // only the copy the guest receives; the host keeps its own description unchanged.
  void negotiate(const std::function<void(std::string&)>& tamper_offer = {}) {
    runtime::Runtime& h = *host_.rt;
    runtime::Runtime& g = *guest_.rt;
    auto offer = **h.block_on(host_.pc->create_offer());
    ASSERT_TRUE(*h.block_on(host_.pc->set_local_description(offer)));
    ASSERT_TRUE(waiter_.wait([&] { return host_.gathered; }));
    auto full_offer = **h.block_on(host_.pc->local_description());
    if (tamper_offer) tamper_offer(full_offer.sdp);
    ASSERT_TRUE(*g.block_on(guest_.pc->set_remote_description(full_offer)));
    auto answer = **g.block_on(guest_.pc->create_answer());
    ASSERT_TRUE(*g.block_on(guest_.pc->set_local_description(answer)));
    ASSERT_TRUE(waiter_.wait([&] { return guest_.gathered; }));
    ASSERT_TRUE(*h.block_on(host_.pc->set_remote_description(**g.block_on(guest_.pc->local_description()))));
  }

  // The capture is shared by the whole process, so events are picked by node as well as by name.
  // An event without a "nodeId" matches neither end.
  std::vector<nlohmann::json> events_of(const End& end, std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (auto& e : test::captured_events().events()) {
      if (e.name == name && e.payload.value("nodeId", "") == end.node) out.push_back(e.payload);
    }
    return out;
  }

  bool has_peer(End& end) { return !rt_.block_on(registry::session_state(end.node))->peers.empty(); }

  std::optional<test::NetnsPair> ns_;  // destroyed last
  runtime::Runtime rt_;
  std::unique_ptr<runtime::Runtime> host_rt_, guest_rt_;
  test::Waiter waiter_;
  // Declared last and so destroyed first: the connections go while the waiter and the runtimes
  // they use still exist.
  End host_, guest_;
};

TEST_P(SessionsOverTheStack, CtrlCarriesMetadataAndPingsAndAByeRemovesThePeerOnTheOtherSide) {
  negotiate();
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return events_of(host_, events::META_EVENT).size() == 1 && events_of(guest_, events::META_EVENT).size() == 1;
      },
      std::chrono::seconds(30)));
  // Each end reports the other: the guest's event names Alice and her channel count. The registry
  // entry checked below lists indices instead, so the count 2 appears there as [0,1].
  EXPECT_EQ(
      events_of(guest_, events::META_EVENT)[0],
      (nlohmann::json{{"channels", 2}, {"name", "Alice"}, {"nodeId", guest_.node}, {"peerId", guest_.peer->key}}));
  EXPECT_EQ(events_of(host_, events::META_EVENT)[0]["name"], "Bob");
  ASSERT_TRUE(testing::wait_until(
      [&] { return host_.peer->ping_ms->load() != UNMEASURED && guest_.peer->ping_ms->load() != UNMEASURED; }));
  EXPECT_LT(host_.peer->ping_ms->load(), 10'000u);
  auto seen = *rt_.block_on(registry::session_state(guest_.node));
  ASSERT_EQ(seen.peers.size(), 1u);
  EXPECT_EQ(registry::to_json(seen.peers[0]).dump(),
            R"({"peerId":")" + guest_.peer->key + R"(","muted":false,"name":"Alice","channels":[0,1]})");

  // The host's own entry is gone when the call returns; the guest's goes only once the bye has
  // crossed the network, so that one is waited for.
  rt_.block_on(registry::leave_room(host_.node));
  EXPECT_FALSE(has_peer(host_));
  ASSERT_TRUE(testing::wait_until([&] { return !has_peer(guest_); }));
  // The close of "ctrl" after the bye finds nothing more to remove.
  auto ctrl = guest_.peer->ctrl_channel.get();
  ASSERT_TRUE(ctrl);
  ASSERT_TRUE(testing::wait_until([&] { return ctrl->state() == ChannelState::Closed; }));
  const auto gone = events_of(guest_, events::DISCONNECTED_EVENT);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], (nlohmann::json{{"nodeId", guest_.node}, {"peerId", guest_.peer->key}}));
}

TEST_P(SessionsOverTheStack, AConnectionThatFailsRemovesItsEntry) {
  // Another certificate's fingerprint: the guest's DTLS check refuses the host.
  negotiate([](std::string& sdp) {
    // Changes the first hex digit of the digest: 'A' becomes 'B', anything else becomes 'A'. The
    // line keeps its length and form, so the description still parses and only the comparison
    // fails.
    const auto at = sdp.find("a=fingerprint:sha-256 ") + std::string_view("a=fingerprint:sha-256 ").size();
    sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
  });
  ASSERT_TRUE(testing::wait_until([&] { return !has_peer(guest_); }, std::chrono::seconds(30)));
  EXPECT_EQ(events_of(guest_, events::DISCONNECTED_EVENT).size(), 1u);
  // "ctrl" runs over DTLS, so without a handshake no metadata can have arrived.
  EXPECT_TRUE(events_of(guest_, events::META_EVENT).empty());
}

INSTANTIATE_TEST_SUITE_P(Networks, SessionsOverTheStack, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Netns" : "InMemory"; });

}  // namespace
}  // namespace tavrin::audio::webrtc
