// The TURN client against a scripted server on loopback: what coturn will not do on demand
// (stay silent, answer oddly, flood) and what an outsider may send to the client's socket.

#include "turn/client/client.h"
#include "logs/capture.h"
#include "logs/log.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/udp_conn.h"
#include "stun/error_code.h"
#include "stun/fingerprint.h"
#include "stun/text_attribute.h"
#include "stun/xor_address.h"
#include "tests/support/log_filter.h"
#include "turn/proto/data.h"
#include "turn/proto/lifetime.h"
#include "turn/proto/peeraddr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::turn::client {
namespace {

using namespace std::chrono_literals;
using runtime::SocketAddr;
using Kind = error::Error::Kind;
using Clock = std::chrono::steady_clock;

// Each test binds a scripted UDP server and a real client on loopback, then plays the server's
// side of the exchange by hand while the client's coroutine runs as a spawned task. setup()
// creates a listening client, and allocated() adds the 401-then-success Allocate on top of it. The
// test bodies run inside block_on and give back a string: "ok", or what went wrong. Log records
// are part of the evidence, so a fixture-wide capture runs with the turn target at trace. Tests
// that expect an answer must spawn the client's call before they wait on the server, since both
// sides share one script.
const auto LOOPBACK = boost::asio::ip::make_address("127.0.0.1");
const SocketAddr PEER{boost::asio::ip::make_address("127.0.0.1"), 5000};
const SocketAddr RELAYED{boost::asio::ip::make_address("127.0.0.1"), 60000};

// Writes RELAYED with the XOR-MAPPED-ADDRESS encoding but under the XOR-RELAYED-ADDRESS type, as
// both attributes share one wire format.
struct RelayedAddressAttr final : stun::Setter {
  std::expected<void, stun::Error> add_to(stun::Message& m) const override {
    return stun::XorMappedAddress(RELAYED.ip, RELAYED.port).add_to_as(m, stun::ATTR_XOR_RELAYED_ADDRESS);
  }
};

struct Received {
  stun::Message msg;
  SocketAddr from;
  // Taken after the datagram has been decoded, on the steady clock, so it can be late but not
  // earlier than the arrival.
  Clock::time_point at;
};

// A server socket the test drives by hand.
struct FakeServer {
  std::shared_ptr<runtime::UdpConn> sock;

  std::string addr() const { return sock->local_addr()->to_string(); }

  // None stands for three things alike: nothing came within the limit, the socket failed, or the
  // bytes were not a STUN message. A test that needs to tell them apart has to read the socket
  // itself.
  boost::asio::awaitable<std::optional<Received>> next(std::chrono::milliseconds limit = 3s) {
    std::vector<std::uint8_t> buf(2048);
    auto got = co_await runtime::with_timeout(limit, sock->recv_from(buf));
    if (!got || !*got) co_return std::nullopt;
    // Decodes just the received length; the rest of the 2048-byte buffer is zero fill and would
    // not belong to the message.
    auto msg = stun::Message::decode(std::span(buf.data(), (*got)->first));
    if (!msg) co_return std::nullopt;
    co_return Received{std::move(*msg), (*got)->second, Clock::now()};
  }

  // The answer takes over the request's transaction id, because a STUN client pairs answers with
  // requests by that id. The setters supply the rest, message type included. Nothing is sent when
  // the message cannot be built, and a send error is ignored, so either shows up in the test as a
  // client still waiting.
  template <typename... S>
  boost::asio::awaitable<void> reply(const Received& to, const S&... setters) {
    auto m = stun::Message::build(stun::TransactionIdSetter::copied_from(to.msg), setters...);
    if (m) (void)co_await sock->send_to(m->raw(), to.from);
  }

  // The two-step Allocate: 401 with realm and nonce, then success. Gives the client's address as
  // seen here; none when a request did not come.
  boost::asio::awaitable<std::optional<SocketAddr>> grant_allocation(std::chrono::seconds lifetime = 600s) {
    // The credentials of the second request are not checked here; any two decodable messages in a
    // row are answered as the two steps. Tests that care about the nonce or about extra refusals
    // script the exchange themselves.
    auto first = co_await next();
    if (!first) co_return std::nullopt;
    co_await reply(*first, stun::MessageType{stun::Method::Allocate, stun::MessageClass::ErrorResponse},
                   stun::ErrorCodeAttribute(401, "Unauthorized"), stun::Nonce("n1"), stun::Realm("fake"));
    auto second = co_await next();
    if (!second) co_return std::nullopt;
    co_await reply(*second, stun::MessageType{stun::Method::Allocate, stun::MessageClass::SuccessResponse},
                   RelayedAddressAttr{}, proto::lifetime::Lifetime(lifetime));
    // Both requests leave from the client's one socket, so the source of the first is also where
    // later indications must be sent.
    co_return first->from;
  }
};

class TurnClient : public ::testing::Test {
 protected:

  // A server socket, a client socket and a listening client with the given timeout.
  boost::asio::awaitable<std::pair<FakeServer, std::shared_ptr<Client>>> setup(std::uint16_t rto_ms = 0) {
    // The sockets are bound to the executor of the running test coroutine, so setup() has to be
    // awaited inside block_on.
    const auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which addr() then reports; this way tests do not
    // collide on a fixed one.
    FakeServer server{*runtime::UdpConn::bind(ex, {LOOPBACK, 0})};
    ClientConfig cfg;
    cfg.turn_server_addr = server.addr();
    cfg.username = "user";
    cfg.password = "pass";
    cfg.rto_ms = rto_ms;
    cfg.conn = *runtime::UdpConn::bind(ex, {LOOPBACK, 0});
    // The order is fixed: the client is created around its bound socket and listens before a test
    // allocates, since it is the receive task that hands answers to waiting transactions.
    auto client = co_await Client::create(std::move(cfg));
    (void)co_await (*client)->listen();
    co_return std::pair{std::move(server), *client};
  }

  // Keeps both ends together so that the server socket and the client live as long as the test
  // uses the relayed connection.
  struct Allocated {
    FakeServer server;
    std::shared_ptr<Client> client;
    std::shared_ptr<relay_conn::RelayConn> relay;
    SocketAddr client_addr;  // as the server sees it
  };
  // setup(), then an allocation the server grants; what went wrong otherwise.
  boost::asio::awaitable<std::expected<Allocated, std::string>> allocated(std::chrono::seconds lifetime = 600s) {
    auto [server, client] = co_await setup();
    // Allocate has to run beside the server script. Awaited directly, it would wait for answers
    // that the next line has not yet had a chance to send.
    auto alloc = runtime::spawn(client->allocate());
    const auto client_addr = co_await server.grant_allocation(lifetime);
    if (!client_addr) co_return std::unexpected("no allocation exchange");
    auto relay = co_await std::move(alloc).join();
    // Two layers are checked: the outer result is whether the task could be joined, the inner one
    // whether the allocation succeeded.
    if (!relay || !*relay) co_return std::unexpected("allocate failed");
    co_return Allocated{std::move(server), client, std::move(**relay), *client_addr};
  }

  // Until `n` records tell of datagrams dropped for not coming from the server.
  boost::asio::awaitable<bool> wait_for_drop(std::size_t n) {
    // The count covers the whole capture and starts again from zero on each poll, so `n` is a
    // total since the capture began, not the number of new drops. The capture is read before the
    // deadline is tested, which gives records that arrive during the last sleep one more look.
    const auto deadline = Clock::now() + 3s;
    for (;;) {
      std::size_t dropped = 0;
      for (const auto& l : capture.lines()) dropped += l.message.find("not the TURN server") != std::string::npos;
      if (dropped >= n) co_return true;
      if (Clock::now() > deadline) co_return false;
      (void)co_await runtime::sleep(10ms);
    }
  }

  // The runtime and the capture are shared by all block_on calls of one test, so records from an
  // earlier call are still there in a later one.
  runtime::Runtime rt;
  logs::Capture capture;
  const testing::ScopedLogFilter trace{"turn=trace"};
};

TEST_F(TurnClient, UnansweredRequestIsResentWithDoublingIntervalsAndFailsAtTheSeventhFiring) {
  // The closure is a temporary, and its captured references are used across suspensions. It lives
  // to the end of this full expression, which block_on occupies until the coroutine is done;
  // handing the coroutine to something that returns earlier would leave it with a dead closure.
  auto outcome = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
    auto [server, client] = co_await setup(20);
    // Read before the spawn, so no send can precede it and the lower bounds below hold even if the
    // task starts late.
    const auto started = Clock::now();
    auto alloc = runtime::spawn(client->allocate());
    // Collecting ends at the first silence of 1500 ms. The longest gap between two resends is 640
    // ms, so the pause cannot cut the series short.
    std::vector<Received> seen;
    while (auto r = co_await server.next(1500ms)) seen.push_back(std::move(*r));
    auto result = co_await std::move(alloc).join();
    if (!result) co_return "allocate task failed";
    // The count is exact in both directions: a missing resend and an eighth datagram both fail.
    if (seen.size() != 7) co_return fmt::format("{} datagrams, not the first send and 6 resends", seen.size());
    for (const auto& r : seen) {
      // The resends must be the same transaction, or an answer to an earlier copy would no longer
      // match.
      if (r.msg.transaction_id() != seen[0].msg.transaction_id()) co_return "a resend with another id";
    }
    // 20 ms doubling, capped at 1600: resends after 20, 40, 80, 160, 320, 640 ms. A datagram arrives
    // no earlier than it was sent, however late the first one was delivered, so each resend is held
    // to the sum of the intervals before it, counted from before the first send.
    const int interval[] = {20, 40, 80, 160, 320, 640};
    // Running sum of the intervals. For the third resend it is 20 + 40 + 80 = 140 ms after the
    // start.
    int due = 0;
    for (std::size_t i = 1; i < seen.size(); ++i) {
      due += interval[i - 1];
      const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(seen[i].at - started).count();
      // The cast drops fractions of a millisecond, so one is forgiven: with 140 due, 139 passes
      // and 138 fails. There is no upper bound, since a loaded machine may deliver late.
      if (after + 1 < due) co_return fmt::format("resend {} came {} ms after the start, before {} ms", i, after, due);
    }
    if (*result) co_return "allocated without a server";
    // The error text ends in the key of the transaction that failed, so it is rebuilt from the id
    // seen on the wire rather than matched by prefix alone.
    const auto key = transaction::transaction_key(seen[0].msg.transaction_id());
    const auto* text = (*result).error().other_text();
    if (text == nullptr || *text != "ErrAllRetransmissionsFailed " + key) co_return "error: " + (*result).error().display();
    co_await client->cancel();
    co_return "ok";
  }());
  // Two separate checks: the first that block_on delivered a result, the second what the body
  // reported. The body returns text because gtest's ASSERT macros expand to a plain return, which
  // a coroutine may not contain.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok");
}

TEST_F(TurnClient, FirstAllocateAnsweredWithSuccessWithoutNonceFails) {
  auto outcome = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
    auto [server, client] = co_await setup();
    auto alloc = runtime::spawn(client->allocate());
    auto first = co_await server.next();
    if (!first) co_return "no request";
    // A complete success as far as address and lifetime go, but with neither nonce nor realm,
    // which the client needs from the first answer to authenticate its second request.
    co_await server.reply(*first, stun::MessageType{stun::Method::Allocate, stun::MessageClass::SuccessResponse},
                          RelayedAddressAttr{}, proto::lifetime::Lifetime(600s));
    auto result = co_await std::move(alloc).join();
    if (!result || *result) co_return "allocated";
    // The kind matters: a timeout or a closed transaction would also be a failure, but would mean
    // that the answer was not processed.
    if ((*result).error().kind() != Kind::Stun) co_return "error: " + (*result).error().display();
    co_await client->cancel();
    co_return "ok";
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok");
}

// A 438 answer to the authenticated Allocate: the request is repeated with the nonce it carried, a
// few times at most, and a server that keeps refusing is reported with its reason (no padding NULs).
TEST_F(TurnClient, StaleNonceOnAllocateIsRetriedWithTheFreshNonceAFewTimes) {
  // `refusals` is how many authenticated requests get a 438 before the server either grants the
  // allocation or falls silent.
  struct Case {
    int refusals;
    bool allocates;
  };
  // The cases sit on both sides of the limit. With two retries allowed, one and two refusals still
  // end in an allocation, while the third uses up the last request.
  for (const Case c :
       {Case{1, true}, Case{ALLOCATE_STALE_NONCE_RETRIES, true}, Case{ALLOCATE_STALE_NONCE_RETRIES + 1, false}}) {
    auto outcome = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
      auto [server, client] = co_await setup();
      auto alloc = runtime::spawn(client->allocate());
      auto first = co_await server.next();
      if (!first) co_return "no request";
      co_await server.reply(*first, stun::MessageType{stun::Method::Allocate, stun::MessageClass::ErrorResponse},
                            stun::ErrorCodeAttribute(401, "Unauthorized"), stun::Nonce("n0"), stun::Realm("fake"));
      // Request i must carry nonce "n" + i, and its refusal hands out the next one. With two
      // refusals the client sends n0, then n1, and is granted on n2; with three, n2 is refused as
      // well and n3 goes unused.
      for (int i = 0; i < c.refusals; ++i) {
        auto again = co_await server.next();
        if (!again) co_return "no repeat " + std::to_string(i);
        stun::Nonce used;
        if (!used.get_from(again->msg) || used.text != "n" + std::to_string(i)) co_return "stale nonce sent again";
        // The explicit length of 12 keeps the NUL after the 11 visible characters, so the reason
        // phrase arrives padded the way some servers send it.
        co_await server.reply(*again, stun::MessageType{stun::Method::Allocate, stun::MessageClass::ErrorResponse},
                              stun::ErrorCodeAttribute(438, std::string("Wrong nonce\0", 12)),
                              stun::Nonce("n" + std::to_string(i + 1)));
      }
      if (c.allocates) {
        auto last = co_await server.next();
        if (!last) co_return "no final request";
        co_await server.reply(*last, stun::MessageType{stun::Method::Allocate, stun::MessageClass::SuccessResponse},
                              RelayedAddressAttr{}, proto::lifetime::Lifetime(600s));
      }
      auto result = co_await std::move(alloc).join();
      if (!result) co_return "allocate never ended";
      if (c.allocates != result->has_value()) co_return "allocated: " + std::to_string(result->has_value());
      // The closing parenthesis directly after "nonce" is what proves that the padding was
      // stripped; a kept NUL would stand between them and the search would fail.
      if (!c.allocates && (*result).error().display().find("error 438: Wrong nonce)") == std::string::npos)
        co_return "error: " + (*result).error().display();
      co_await client->cancel();
      co_return "ok";
    }());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "ok") << c.refusals << " refusals";
  }
}

TEST_F(TurnClient, OnlyOneAllocationAndCancelFailsTheWaitingTransaction) {
  auto outcome = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
    auto allocation = co_await allocated();
    if (!allocation) co_return allocation.error();
    auto& [server, client, relay, client_addr] = *allocation;
    if (relay->local_addr() != RELAYED) co_return "wrong relayed address";
    // Awaited without a spawned task or a server script, because the refusal has to come from the
    // client itself and needs no exchange.
    auto again = co_await client->allocate();
    if (again || again.error().kind() != Kind::ErrOneAllocateOnly) co_return "second allocate allowed";

    // A send waits for its CreatePermission; cancelling the client ends that wait.
    const std::vector<std::uint8_t> data{1, 2, 3};
    // `data` stays in scope until the task is joined below, so the bytes outlive the send whether
    // or not it copies them.
    auto send = runtime::spawn(relay->send_to(data, PEER));
    // Seeing the request on the wire proves that its transaction is pending. Cancelling earlier
    // could hit the send before it had begun to wait, and the test would then cover another path.
    auto perm = co_await server.next();
    if (!perm || perm->msg.type().method != stun::Method::CreatePermission) co_return "no CreatePermission";
    co_await client->cancel();
    auto sent = co_await std::move(send).join();
    if (!sent || *sent) co_return "send succeeded";
    // The exact text separates a wait ended by the cancel from one that ran out of
    // retransmissions.
    if ((*sent).error().display() != "transaction closed") co_return "send error: " + (*sent).error().display();
    co_return "ok";
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok");
}

TEST_F(TurnClient, DatagramsFromAnyoneButTheServerAreDropped) {
  auto outcome = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
    auto allocation = co_await allocated();
    if (!allocation) co_return allocation.error();
    auto& [server, client, relay, client_addr] = *allocation;

    // Same IP as the server, different port, so a client that compared only addresses would let
    // these datagrams through.
    auto outsider = *runtime::UdpConn::bind(co_await boost::asio::this_coro::executor, {LOOPBACK, 0});
    const stun::MessageType data_ind{stun::Method::Data, stun::MessageClass::Indication};
    // Well formed and naming a plausible peer, so nothing but the source address gives the client
    // grounds to refuse it.
    auto spoofed = stun::Message::build(stun::TransactionIdSetter::random(), data_ind,
                                        proto::peeraddr::PeerAddress(PEER.ip, PEER.port),
                                        proto::data::Data({'e', 'v', 'i', 'l'}));
    (void)co_await outsider->send_to(spoofed->raw(), client_addr);
    auto request = stun::Message::build(stun::TransactionIdSetter::random(), stun::BINDING_REQUEST);
    (void)co_await outsider->send_to(request->raw(), client_addr);
    // One record is needed for each outsider datagram. Waiting here also fixes the order: both
    // have been handled before the real indication goes out.
    if (!co_await wait_for_drop(2)) co_return "the outsider's datagrams were not dropped";

    auto real = stun::Message::build(stun::TransactionIdSetter::random(), data_ind,
                                     proto::peeraddr::PeerAddress(PEER.ip, PEER.port),
                                     proto::data::Data({'o', 'k'}));
    (void)co_await server.sock->send_to(real->raw(), client_addr);
    std::vector<std::uint8_t> buf(64);
    auto got = co_await runtime::with_timeout(3s, relay->recv_from(buf));
    if (!got || !*got) co_return "nothing relayed";
    // Had the spoofed payload been queued, it would be read first and "ev" would stand here in
    // place of "ok".
    if (std::string(buf.begin(), buf.begin() + 2) != "ok" || (*got)->second != PEER) co_return "wrong data relayed";
    co_await client->cancel();
    co_return "ok";
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok");
}

TEST_F(TurnClient, FullInboundQueueDropsAndTheLoopGoesOn) {
  auto outcome = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
    auto allocation = co_await allocated();
    if (!allocation) co_return allocation.error();
    auto& [server, client, relay, client_addr] = *allocation;

    const stun::MessageType data_ind{stun::Method::Data, stun::MessageClass::Indication};
    // Each payload is its number in two bytes, high byte first: 300 goes out as 1 and 44 and is
    // read back as 1 * 256 + 44. The closure is a named local because the coroutine reaches its
    // captures through it.
    auto send_numbered = [&](std::uint16_t i) -> boost::asio::awaitable<void> {
      auto m = stun::Message::build(stun::TransactionIdSetter::random(), data_ind,
                                    proto::peeraddr::PeerAddress(PEER.ip, PEER.port),
                                    proto::data::Data({static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
      (void)co_await server.sock->send_to(m->raw(), client_addr);
    };
    // Paced, so that the kernel's socket buffer rarely overflows (a slow client may still lose
    // some there); nothing reads the queue, so it fills and then drops.
    std::uint16_t i = 0;
    const auto deadline = Clock::now() + 30s;
    while (!capture.has("receive buffer full")) {
      // The bound of 9000 also keeps the numbers below 9999, which marks the final datagram
      // further down.
      if (Clock::now() > deadline || i > 9000) co_return fmt::format("no drop after {} datagrams", i);
      co_await send_numbered(i++);
      // Every 32nd datagram yields for 2 ms, which gives the client's receive task time to move
      // them from the socket to its queue.
      if (i % 32 == 0) (void)co_await runtime::sleep(2ms);
    }
    std::vector<std::uint8_t> buf(8);
    int last = -1;
    // The count equals INBOUND_QUEUE_CAPACITY: once a drop for a full queue is logged, that many
    // items must be waiting, and they are read back without sending anything more.
    for (std::uint16_t k = 0; k < 1024; ++k) {
      auto got = co_await runtime::with_timeout(1s, relay->recv_from(buf));
      if (!got || !*got) co_return fmt::format("only {} queued", k);
      const int n = (buf[0] << 8) | buf[1];
      // Numbers must rise strictly, so repeats and swaps fail while gaps from lost datagrams are
      // accepted. Starting `last` at -1 lets number 0 pass.
      if (n <= last) co_return fmt::format("item {} out of order", k);
      last = n;
    }
    // Datagrams still in flight when the drop was seen may come first.
    co_await send_numbered(9999);
    // The queue was just drained, so there is room for the marker. Reading on until it appears
    // shows that the receive task survived the drop; three seconds of silence means it did not.
    for (;;) {
      auto later = co_await runtime::with_timeout(3s, relay->recv_from(buf));
      if (!later || !*later) co_return "the loop stopped after the drop";
      if (((buf[0] << 8) | buf[1]) == 9999) break;
    }
    co_await client->cancel();
    co_return "ok";
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok");
}

TEST_F(TurnClient, AGrantedLifetimeIsRefreshedAtItsHalfAndALifetimeOfZeroIsRefused) {
  auto short_lived = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
    // Two seconds is short enough to see a refresh within the test, and its half gives the 1 s
    // period checked below.
    auto allocation = co_await allocated(2s);
    if (!allocation) co_return allocation.error();
    auto& [server, client, relay, client_addr] = *allocation;
    if (relay->refresh_alloc_interval() != 1s) co_return "the refresh period is not half the lifetime";
    // The clock starts after the allocation has returned, when the refresh timer may already be
    // running, so the first refresh can come slightly less than 1 s later. The lower bound of 500
    // ms leaves room for that, and the 10 s wait allows for a slow machine.
    const auto start = Clock::now();
    auto refresh = co_await server.next(10s);
    if (!refresh) co_return "no refresh";
    if (refresh->msg.type().method != stun::Method::Refresh) co_return "not a refresh: " + refresh->msg.to_string();
    if (refresh->at - start < 500ms) co_return "the refresh came too early";
    co_await client->cancel();
    co_return "ok";
  }());
  ASSERT_TRUE(short_lived);
  EXPECT_EQ(*short_lived, "ok");

  auto zero = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
    auto [server, client] = co_await setup();
    auto alloc = runtime::spawn(client->allocate());
    // The exchange itself completes normally; only the lifetime in the success answer is zero,
    // whose half would be a refresh period of zero.
    if (!co_await server.grant_allocation(0s)) co_return "no allocation exchange";
    auto relay = co_await std::move(alloc).join();
    if (!relay) co_return "allocate did not end";
    // Cancelled before the result is judged, so the client is shut down on both of the outcomes
    // below.
    co_await client->cancel();
    if (*relay) co_return "a lifetime of 0 was taken";
    co_return std::string(relay->error().display());
  }());
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, "lifetime must be greater than 0");
}

TEST_F(TurnClient, UnusableDatagramsFromTheServerAreCountedAndTheClientGoesOn) {
  auto outcome = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
    auto allocation = co_await allocated();
    if (!allocation) co_return allocation.error();
    auto& [server, client, relay, client_addr] = *allocation;

    // A bare 20-byte Binding request, a Data indication without DATA, ChannelData on a channel
    // never bound, and ChannelData whose length runs past the datagram.
    auto request = stun::Message::build(stun::TransactionIdSetter::random(), stun::BINDING_REQUEST);
    auto no_data = stun::Message::build(stun::TransactionIdSetter::random(),
                                        stun::MessageType{stun::Method::Data, stun::MessageClass::Indication},
                                        proto::peeraddr::PeerAddress(PEER.ip, PEER.port));
    const std::vector<std::vector<std::uint8_t>> bad{
        {request->raw().begin(), request->raw().end()},
        {no_data->raw().begin(), no_data->raw().end()},
        {0x40, 0x01, 0x00, 0x02, 'h', 'i'},
        {0x40, 0x00, 0x00, 0x40, 'h', 'i'},
        {0x01, 0x02, 0x03},  // neither STUN nor ChannelData
    };
    // A STUN header alone is 20 bytes, so this confirms that the request carries no attributes.
    if (request->raw().size() != 20) co_return "the request is not 20 bytes";
    for (const auto& d : bad) (void)co_await server.sock->send_to(d, client_addr);
    const auto deadline = Clock::now() + 5s;
    // Nothing is sent back for a discarded datagram, so the counter is the only thing to wait on.
    // It must reach five, one for each entry, before the usable datagram follows.
    while (client->discarded_datagrams() < bad.size()) {
      if (Clock::now() > deadline) co_return fmt::format("{} discarded", client->discarded_datagrams());
      (void)co_await runtime::sleep(10ms);
    }

    auto real = stun::Message::build(stun::TransactionIdSetter::random(),
                                     stun::MessageType{stun::Method::Data, stun::MessageClass::Indication},
                                     proto::peeraddr::PeerAddress(PEER.ip, PEER.port), proto::data::Data({'o', 'k'}));
    (void)co_await server.sock->send_to(real->raw(), client_addr);
    std::vector<std::uint8_t> buf(64);
    auto got = co_await runtime::with_timeout(3s, relay->recv_from(buf));
    if (!got || !*got) co_return "nothing relayed after the discarded datagrams";
    if (std::string(buf.begin(), buf.begin() + 2) != "ok") co_return "wrong data relayed";
    // Compared for equality after the relayed data was read: a datagram counted twice, or the good
    // one counted at all, would push it past five.
    if (client->discarded_datagrams() != bad.size()) co_return "the good datagram was counted";
    // Compares whole messages, so text that is merely contained in a longer record does not count.
    const auto logged = [&](std::string_view text) {
      for (const auto& l : capture.lines())
        if (l.message == text) return true;
      return false;
    };
    if (!logged("non-STUN/TURN packect, unhandled")) co_return "the unknown datagram was not logged";
    // The log prints payload bytes in decimal, and 111 and 107 are the letters o and k.
    if (!logged(fmt::format("try_send data = [111, 107], from = {}", PEER))) co_return "the relayed bytes not logged";
    co_await client->cancel();
    co_return "ok";
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok");
}

}  // namespace
}  // namespace tavrin::turn::client
