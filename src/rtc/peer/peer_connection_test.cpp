/*
 * Runs two real peer connections against each other in one process, over a virtual network, with
 * the test body playing the signalling channel. The fixture's handlers record states, incoming
 * channels and the end of gathering, and the tests wait on those records. negotiate() performs one
 * full offer/answer exchange and can alter the offer on its way. The tests cover the working path
 * up to closing a channel, a certificate that does not match its description, and a remote
 * description that does not parse.
 */
#include "rtc/peer/peer_connection.h"

#include "runtime/runtime.h"
#include "tests/support/memory_transport.h"
#include "vnet/virtual_net.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::rtc {
namespace {

namespace asio = boost::asio;

// Two peer connections on an in-memory network, signalled by hand.
class PeerPair : public ::testing::Test {
 protected:
  // What one connection has reported so far. Handlers write it on the connection's strand through
  // waiter_.update(), while the test thread reads it in waiter_.wait() predicates.
  struct Side {
    std::shared_ptr<PeerConnection> pc;
    std::vector<PeerConnectionState> states;
    std::vector<std::shared_ptr<DataChannel>> incoming;
    bool gathered = false;
  };

  void SetUp() override {
    auto router = std::make_shared<vnet::Router>();
    for (auto [side, ip] : {std::pair{&a_, "192.0.2.1"}, std::pair{&b_, "192.0.2.2"}}) {
      PeerConfiguration config;
      config.net = std::make_shared<vnet::VirtualNet>(router, vnet::one_interface("eth0", {ip}));
      auto pc = rt_.block_on(PeerConnection::create(std::move(config)));
      // Two layers of result: the outer one says whether the task finished, the inner one whether
      // create() succeeded. Hence the double dereference here and below.
      ASSERT_TRUE(pc && *pc) << (pc ? pc->error() : "join");
      side->pc = **pc;
      side->pc->on_state([this, side](PeerConnectionState s) { waiter_.update([&] { side->states.push_back(s); }); });
      side->pc->on_data_channel(
          [this, side](std::shared_ptr<DataChannel> c) { waiter_.update([&] { side->incoming.push_back(c); }); });
      side->pc->on_local_candidate([this, side](std::string line) {
        if (line.empty()) waiter_.update([&] { side->gathered = true; });
      });
    }
  }

  void TearDown() override {
    for (Side* s : {&a_, &b_}) {
      // A failed assertion in SetUp() still leads here, possibly with one side never created.
      if (s->pc) (void)rt_.block_on(s->pc->close());
    }
  }

  // Offer from a, answer from b, each sent once gathering is complete (no trickle).
  void negotiate(const std::function<void(std::string&)>& tamper_offer = {}) {
    // An ASSERT in this helper ends the helper, not the calling test, which then goes on to its
    // own checks.
    auto offer = *rt_.block_on(a_.pc->create_offer());
    ASSERT_TRUE(offer);
    ASSERT_TRUE(*rt_.block_on(a_.pc->set_local_description(*offer)));
    ASSERT_TRUE(waiter_.wait([&] { return a_.gathered; }));
    // The offer from create_offer() predates gathering; this call returns it with the candidates
    // filled in.
    auto full_offer = **rt_.block_on(a_.pc->local_description());
    ASSERT_NE(full_offer.sdp.find("a=candidate:"), std::string::npos);
    if (tamper_offer) tamper_offer(full_offer.sdp);
    auto set_remote = *rt_.block_on(b_.pc->set_remote_description(full_offer));
    ASSERT_TRUE(set_remote) << set_remote.error();
    auto answer = *rt_.block_on(b_.pc->create_answer());
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->sdp.find("a=setup:active"), std::string::npos);
    // Completes b's pair of descriptions, so b starts ICE here, before a has seen the answer.
    ASSERT_TRUE(*rt_.block_on(b_.pc->set_local_description(*answer)));
    ASSERT_TRUE(waiter_.wait([&] { return b_.gathered; }));
    auto full_answer = **rt_.block_on(b_.pc->local_description());
    ASSERT_TRUE(*rt_.block_on(a_.pc->set_remote_description(full_answer)));
  }

  // Compares the latest state, not the history: a side that was Connected and then went
  // Disconnected does not match Connected.
  bool reaches(Side& side, PeerConnectionState s) {
    return waiter_.wait([&] { return !side.states.empty() && side.states.back() == s; });
  }

  // Members are destroyed in reverse order, so the connections go first and the runtime last, as
  // PeerConnection requires.
  runtime::Runtime rt_;
  test::Waiter waiter_;
  Side a_, b_;
};

// Takes its arguments by value, so the coroutine owns them while a send is suspended. Both sends
// are attempted even if the first one fails.
asio::awaitable<bool> send_both(std::shared_ptr<DataChannel> channel, std::string text,
                                std::vector<std::uint8_t> binary) {
  const bool t = co_await channel->send_text(text);
  const bool b = co_await channel->send(binary);
  co_return t && b;
}

TEST_F(PeerPair, ConnectAndExchangeTextAndBinaryOnTwoChannels) {
  // Created before negotiation, so both channels go through the pending list and are adopted when
  // ICE connects.
  auto ctrl = **rt_.block_on(a_.pc->create_data_channel({"ctrl", "", true}));
  auto audio = **rt_.block_on(a_.pc->create_data_channel({"audio", "", false}));
  int opened = 0;
  for (auto& c : {ctrl, audio}) c->on_open([this, &opened] { waiter_.update([&] { ++opened; }); });
  negotiate();
  ASSERT_TRUE(reaches(a_, PeerConnectionState::Connected));
  ASSERT_TRUE(reaches(b_, PeerConnectionState::Connected));
  ASSERT_TRUE(waiter_.wait([&] { return opened == 2 && b_.incoming.size() == 2; }));
  EXPECT_EQ(b_.incoming[0]->label(), "ctrl");
  EXPECT_EQ(b_.incoming[1]->label(), "audio");
  EXPECT_FALSE(b_.incoming[1]->ordered());
  // The offerer answered "actpass" and got "active": it is the DTLS server, odd ids.
  EXPECT_EQ(ctrl->id() % 2, 1);

  // The prefix records how each message arrived, so the comparison below checks type, content and
  // order together.
  std::vector<std::string> at_b, at_a;
  b_.incoming[0]->on_message([this, &at_b](DataChannelMessage m) -> asio::awaitable<void> {
    waiter_.update([&] { at_b.push_back(std::string(m.binary ? "bin:" : "txt:") + std::string(m.text())); });
    co_return;
  });
  ctrl->on_message([this, &at_a](DataChannelMessage m) -> asio::awaitable<void> {
    waiter_.update([&] { at_a.push_back(std::string(m.binary ? "bin:" : "txt:") + std::string(m.text())); });
    co_return;
  });
  EXPECT_TRUE(*rt_.block_on(send_both(ctrl, "hello", {'x', 'y'})));
  EXPECT_TRUE(*rt_.block_on(send_both(b_.incoming[0], "back", {'z'})));
  ASSERT_TRUE(waiter_.wait([&] { return at_b.size() == 2 && at_a.size() == 2; }));
  EXPECT_EQ(at_b, (std::vector<std::string>{"txt:hello", "bin:xy"}));
  EXPECT_EQ(at_a, (std::vector<std::string>{"txt:back", "bin:z"}));

  int closed = 0;
  // One counter for both ends: closing ctrl on a must also close its counterpart on b.
  b_.incoming[0]->on_close([this, &closed] { waiter_.update([&] { ++closed; }); });
  ctrl->on_close([this, &closed] { waiter_.update([&] { ++closed; }); });
  ASSERT_TRUE(rt_.block_on(ctrl->close()));
  EXPECT_TRUE(waiter_.wait([&] { return closed == 2; }));
}

TEST_F(PeerPair, AnOfferWithAnotherCertificatesFingerprintFails) {
  negotiate([](std::string& sdp) {
    const auto at = sdp.find("a=fingerprint:sha-256 ") + std::string_view("a=fingerprint:sha-256 ").size();
    // Swaps the first hex digit for a different one: 'A' becomes 'B' and any other digit becomes
    // 'A'. The line stays well formed, so the description is accepted and the failure comes from
    // the DTLS handshake.
    sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
  });
  EXPECT_TRUE(reaches(b_, PeerConnectionState::Failed));
}

TEST_F(PeerPair, MalformedRemoteDescriptionIsRefusedWithItsReason) {
  auto r = *rt_.block_on(b_.pc->set_remote_description({SdpType::Offer, "v=0\r\nm=application 9 UDP/DTLS/SCTP "
                                                                        "webrtc-datachannel\r\n"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing a=ice-ufrag");
  // The refused offer was not stored, so b still behaves as if none had arrived.
  EXPECT_EQ((*rt_.block_on(b_.pc->create_answer())).error(), "no remote offer");
}

}  // namespace
}  // namespace tavrin::rtc
