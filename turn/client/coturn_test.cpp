// The TURN client against a real coturn that each test starts on 127.0.0.1 (free ports, its own
// log, pid and database files in a fresh directory) and stops by the pid it started.

#include "tests/support/coturn.h"
#include "logs/capture.h"
#include "logs/log.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/udp_conn.h"
#include "tests/support/log_filter.h"
#include "turn/client/client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace tavrin::turn::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using runtime::SocketAddr;

// These tests run the client against a live turnserver process and judge it by relayed data,
// returned errors and captured log records. allocate_on brings up a listening client with an
// allocation, riding out the time the server needs to open its socket. A loopback echo peer and
// round_trip then show that data passes both ways through the relay. The server object is declared
// outside the coroutine in each test, so it outlives the exchange and its log can be attached to a
// failure. Some tests wait for real server timers and take seconds to finish.
const auto LOOPBACK = boost::asio::ip::make_address("127.0.0.1");
constexpr const char* REALM = "tavrin.test";
constexpr const char* USER = "alice";
constexpr const char* PASSWORD = "correct-horse";
// Used on both sides: given to the server on its command line and used here to sign the
// credentials, so the two must stay equal.
constexpr const char* SHARED_SECRET = "rest-api-secret";

using test::Coturn;

// Turns on long-term credentials with one fixed user. Tests append their own options to the
// returned list before the server starts.
std::vector<std::string> long_term() { return {"--lt-cred-mech", fmt::format("--user={}:{}", USER, PASSWORD)}; }

// Until coturn's socket is open the kernel answers port-unreachable; allocate until it answers.
boost::asio::awaitable<std::expected<std::pair<std::shared_ptr<Client>, std::shared_ptr<relay_conn::RelayConn>>,
                                     std::string>>
allocate_on(std::string server, std::string user, std::string password, std::shared_ptr<runtime::PacketConn> conn = {}) {
  // Holds the latest failure, which is what the caller gets once the attempts run out.
  std::string last = "never tried";
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto sock = conn;
    // Without a socket from the caller each attempt binds a new one. That gives it its own
    // 5-tuple, so nothing the server may still hold for an earlier attempt can collide with it.
    if (!sock) {
      auto bound = runtime::UdpConn::bind(co_await boost::asio::this_coro::executor, {LOOPBACK, 0});
      if (!bound) co_return std::unexpected(bound.error().display());
      sock = *bound;
    }
    ClientConfig cfg;
    cfg.turn_server_addr = server;
    cfg.username = user;
    cfg.password = password;
    cfg.conn = sock;
    // Shorter than DEFAULT_RTO_MS, so an attempt against a silent server gives up sooner and the
    // next one can start.
    cfg.rto_ms = 50;
    auto client = co_await Client::create(std::move(cfg));
    if (!client) co_return std::unexpected(client.error().display());
    (void)co_await (*client)->listen();
    auto relay = co_await (*client)->allocate();
    // The client is returned along with the relayed connection because the caller has to cancel it
    // when done.
    if (relay) co_return std::pair{*client, *relay};
    last = relay.error().display();
    // Cancel rather than close, since a socket passed in by the caller must stay open for its next
    // attempt.
    co_await (*client)->cancel();
    // Retried only while the server is not answering yet.
    const bool unanswered = relay.error().kind() == error::Error::Kind::Util ||
                            relay.error().kind() == error::Error::Kind::ErrTransactionClosed ||
                            last.starts_with(error::kind_name(error::Error::Kind::ErrAllRetransmissionsFailed));
    // With the caller's own socket there is one attempt and the caller decides about repeating it.
    // Otherwise only signs of an absent server lead to another round; a real refusal, such as a
    // 401, is returned at once.
    if (conn || !unanswered) co_return std::unexpected(last);
    (void)co_await runtime::sleep(100ms);
  }
  co_return std::unexpected(last);
}

// A peer on loopback that answers every datagram with "echo:" and the datagram.
boost::asio::awaitable<void> echo_peer(std::shared_ptr<runtime::UdpConn> peer) {
  std::vector<std::uint8_t> buf(2048);
  // The loop ends only when receiving fails, so a test that spawns it must abort the task or let
  // the runtime end it.
  for (;;) {
    auto got = co_await peer->recv_from(buf);
    if (!got) co_return;
    // Takes only the bytes of this datagram; the buffer is reused and may still hold the tail of a
    // longer one.
    const std::string text = "echo:" + std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->first));
    const std::vector<std::uint8_t> reply(text.begin(), text.end());
    (void)co_await peer->send_to(reply, got->second);
  }
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Sends `text` to the peer until its echo comes back (the first sends may race the server's
// permission install), at most `limit`.
boost::asio::awaitable<std::string> round_trip(relay_conn::RelayConn& relay, SocketAddr peer, std::string text) {
  std::vector<std::uint8_t> buf(2048);
  // Twenty attempts of up to 500 ms each bound the wait for echoes at about 10 s, not counting the
  // time spent in the sends.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto sent = co_await relay.send_to(bytes(text), peer);
    if (!sent) co_return "send failed: " + sent.error().display();
    // The reported size is that of the payload, without the bytes that the relay framing adds.
    if (*sent != text.size()) co_return fmt::format("send returned {}", *sent);
    auto got = co_await runtime::with_timeout(500ms, relay.recv_from(buf));
    // A timeout and a receive error are treated alike: the text is sent again. A failed send, by
    // contrast, ends the round trip at once.
    if (got && *got) {
      auto [n, from] = **got;
      // The source must be the peer behind the relay and not the server, which is the address the
      // datagram really came from.
      if (from != peer) co_return "reply from " + from.to_string();
      co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  co_return "no echo";
}

class TurnCoturn : public ::testing::Test {
 protected:
  runtime::Runtime rt;
  logs::Capture capture;
  const testing::ScopedLogFilter trace{"turn=trace"};
};

TEST_F(TurnCoturn, AllocatesSendsThroughPermissionThenChannelAndReleasesWithLifetimeZero) {
  // The process has to be up before the client starts, and ready() says whether it could be
  // started at all.
  Coturn coturn(long_term());
  ASSERT_TRUE(coturn.ready()) << "turnserver could not be started (scripts/install-deps installs coturn)";
  auto outcome = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
    auto peer = *runtime::UdpConn::bind(co_await boost::asio::this_coro::executor, {LOOPBACK, 0});
    // Runs beside the test body, as the echo has to answer while round_trip is waiting.
    auto echo = runtime::spawn(echo_peer(peer));
    auto sock = *runtime::UdpConn::bind(co_await boost::asio::this_coro::executor, {LOOPBACK, 0});
    auto alloc = co_await allocate_on(coturn.addr(), USER, PASSWORD, nullptr);
    if (!alloc) co_return "allocate: " + alloc.error();
    auto [client, relay] = *alloc;
    auto relayed = relay->local_addr();
    if (!relayed || relayed->ip != LOOPBACK || relayed->port == 0) co_return "bad relayed address";
    const SocketAddr peer_addr = *peer->local_addr();

    // First send: CreatePermission, then a Send indication, the channel bound in the background.
    auto first = co_await round_trip(*relay, peer_addr, "one");
    if (first != "echo:one") co_return "first: " + first;
    if (!capture.has("UDPConn.createPermissions call PerformTransaction 1")) co_return "no CreatePermission";
    // Binding happens in the background and announces nothing to the caller, so its state is
    // polled, 200 times at 10 ms or about 2 s.
    for (int i = 0; i < 200 && co_await relay->bind_state(peer_addr) != binding::ChannelBindState::Ready; ++i) {
      (void)co_await runtime::sleep(10ms);
    }
    // The loop ends both on success and when its rounds are used up, so the state is asked once
    // more to tell the two apart.
    if (co_await relay->bind_state(peer_addr) != binding::ChannelBindState::Ready) co_return "channel never bound";
    // Forgets the records of the first round trip. Its CreatePermission would otherwise still be
    // found below and look like a second request.
    capture.clear();
    auto second = co_await round_trip(*relay, peer_addr, "two");
    if (second != "echo:two") co_return "second: " + second;
    // The echo's text is the same on either path, so only the log can show that it came over the
    // channel and not as a Data indication.
    if (!capture.has("channel data received from")) co_return "reply did not come as ChannelData";
    if (capture.has("UDPConn.createPermissions call PerformTransaction 1")) co_return "permission asked twice";

    auto again = co_await client->allocate();
    if (again || again.error().kind() != error::Error::Kind::ErrOneAllocateOnly) co_return "second allocate allowed";

    (void)co_await relay->close();
    // This Refresh is sent without waiting for the answer, so the test can confirm that it was
    // issued but not that the server accepted it.
    if (!capture.has("send refresh request (dont_wait=true)")) co_return "no zero-lifetime Refresh";
    // The echo loop has no end of its own, so it is stopped here before the body returns.
    echo.abort();
    co_return "ok";
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok") << coturn.log();
}


// Waits for a log record, polling the capture, at most `limit`.
boost::asio::awaitable<bool> logged(const logs::Capture& capture, std::string_view text, std::chrono::milliseconds limit) {
  // Both `capture` and the characters behind `text` are used across suspensions, so the caller
  // must keep them alive until the wait is over; string literals do.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!capture.has(text)) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    (void)co_await runtime::sleep(20ms);
  }
  co_return true;
}

// The TURN REST API form (coturn's use-auth-secret): "expiry:user" and the base64 of its
// HMAC-SHA1 under the shared secret.
std::pair<std::string, std::string> rest_credentials() {
  // The expiry is in seconds since the Unix epoch, hence the system clock, and lies an hour ahead
  // so that it cannot pass during the test.
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                          .count();
  // The signature covers this whole string, expiry included, so changing either part afterwards
  // makes the password invalid.
  const std::string user = fmt::format("{}:{}", expiry, USER);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), SHARED_SECRET, static_cast<int>(std::strlen(SHARED_SECRET)),
       reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &len);
  // HMAC-SHA1 gives 20 bytes, which become 28 base64 characters, and EVP_EncodeBlock adds a NUL;
  // 64 bytes hold that with room to spare.
  unsigned char out[64] = {};
  // The returned length leaves out the terminating NUL, so it can be used as the string's size
  // directly.
  const int n = EVP_EncodeBlock(out, mac, static_cast<int>(len));
  return {user, std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n))};
}

TEST_F(TurnCoturn, RestApiCredentialsAllocate) {
  // Here the server knows no user by name: it derives the expected password from the user name and
  // the shared secret.
  Coturn coturn({"--use-auth-secret", fmt::format("--static-auth-secret={}", SHARED_SECRET)});
  ASSERT_TRUE(coturn.ready());
  const auto [user, password] = rest_credentials();
  auto outcome = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
    auto alloc = co_await allocate_on(coturn.addr(), user, password);
    if (!alloc) co_return "allocate: " + alloc.error();
    // The first allocation has shown that the server is up and accepts this user name, so a
    // failure now can be put down to the password. The call uses a fresh socket and does not
    // disturb the allocation already made.
    auto wrong = co_await allocate_on(coturn.addr(), user, "not-the-password");
    if (wrong) co_return "a wrong password allocated";
    // Looks for the code in the text, since a timeout would also be a failure but would prove
    // nothing about the password.
    if (wrong.error().find("401") == std::string::npos) co_return "wrong password: " + wrong.error();
    co_await alloc->first->cancel();
    co_return "ok";
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok") << coturn.log();
}

// The shortest lifetime refreshed at its half: the refresh period is floored at 30 s.
TEST_F(TurnCoturn, RefreshesAtHalfTheGrantedLifetime) {
  auto args = long_term();
  // Caps what the server grants at 60 s, whatever the client asks for, which makes the expected
  // period 60 / 2 = 30 s.
  args.push_back("--max-allocate-lifetime=60");
  Coturn coturn(args);
  ASSERT_TRUE(coturn.ready());
  auto outcome = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
    auto alloc = co_await allocate_on(coturn.addr(), USER, PASSWORD);
    if (!alloc) co_return "allocate: " + alloc.error();
    if (alloc->second->refresh_alloc_interval() != 30s) co_return "refresh interval is not half of 60 s";
    // The refresh is due after 30 s, so 50 s leaves 20 s of slack for its answer. The awaited
    // record tells of a lifetime taken from an answer, not just of a request sent.
    if (!co_await logged(capture, "updated lifetime:", 50s)) co_return "no refresh answered";
    // A later success could hide an earlier failed try, so the capture is searched for that as
    // well.
    if (capture.has("refresh allocation failed")) co_return "a refresh failed";
    co_await alloc->first->cancel();
    co_return "ok";
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok") << coturn.log();
}

TEST_F(TurnCoturn, StaleNonceIsTakenAndTheRequestRepeated) {
  auto args = long_term();
  // Nonces expire after one second, so the one learned during the Allocate is stale soon after the
  // sends begin.
  args.push_back("--stale-nonce=1");
  Coturn coturn(args);
  ASSERT_TRUE(coturn.ready());
  auto outcome = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
    // A nonce that is stale after a second can go stale between the Allocate's two requests on a
    // loaded machine; the Allocate is not what this test is about, so it is asked again.
    auto alloc = co_await allocate_on(coturn.addr(), USER, PASSWORD);
    // Only a 438 is asked again, up to five allocations in all. It can get this far because the
    // client itself gives up after ALLOCATE_STALE_NONCE_RETRIES repeats.
    for (int attempt = 1; attempt < 5 && !alloc && alloc.error().find("error 438") != std::string::npos; ++attempt) {
      alloc = co_await allocate_on(coturn.addr(), USER, PASSWORD);
    }
    if (!alloc) co_return "allocate: " + alloc.error();
    auto& relay = *alloc->second;
    const std::vector<std::uint8_t> data{1, 2, 3};
    // Each send to a new IP asks for a permission; once the nonce is stale the first ask gets 438.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Permissions are kept by IP, so a new last octet on each round forces a new request. The
    // limit of 250 stops the count well before its 8-bit type would wrap and revisit addresses.
    for (std::uint8_t host = 2; !capture.has("refresh allocation: 438, got new nonce."); ++host) {
      if (std::chrono::steady_clock::now() > deadline || host == 250) co_return "never got 438";
      const SocketAddr peer{boost::asio::ip::make_address(fmt::format("127.0.0.{}", host)), 9};
      // The send has to succeed even on the round that meets the 438, which shows that the
      // permission request was repeated with the new nonce.
      auto sent = co_await relay.send_to(data, peer);
      if (!sent) co_return "send failed: " + sent.error().display();
      (void)co_await runtime::sleep(100ms);
    }
    co_await alloc->first->cancel();
    co_return "ok";
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok") << coturn.log();
}

// Counts records whose whole message equals `text`, for checks where a request must occur an exact
// number of times and mere presence says too little.
std::size_t count_of(const logs::Capture& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : capture.lines()) {
    if (line.message == text) ++n;
  }
  return n;
}

TEST_F(TurnCoturn, PermissionRefreshAsksOnceForEveryPermittedIpAndNothingWithoutOne) {
  Coturn coturn(long_term());
  ASSERT_TRUE(coturn.ready());
  auto outcome = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
    auto alloc = co_await allocate_on(coturn.addr(), USER, PASSWORD);
    if (!alloc) co_return "allocate: " + alloc.error();
    auto& relay = *alloc->second;
    // Named: g++ 12 mishandles temporaries of co_await expressions.
    auto empty_refresh = co_await relay.start_permission_refresh();
    (void)co_await std::move(empty_refresh).join();
    if (!capture.has("no permission to refresh")) co_return "an empty table was refreshed";
    // The record above shows that the refresh noticed the empty table; this one shows that no
    // request went out regardless.
    if (count_of(capture, "UDPConn.createPermissions call PerformTransaction 1") != 0) co_return "asked with no IP";

    // Three peers on two IPs: two permissions.
    const std::vector<std::uint8_t> data{1, 2, 3};
    // The first two peers differ only in port, so they must share one permission.
    const std::vector<SocketAddr> peers{{boost::asio::ip::make_address("127.0.0.2"), 9},
                                        {boost::asio::ip::make_address("127.0.0.2"), 10},
                                        {boost::asio::ip::make_address("127.0.0.3"), 9}};
    // Awaited one after another, so the permission for the first peer is settled before the second
    // send looks for it.
    for (const SocketAddr& peer : peers) {
      auto sent = co_await relay.send_to(data, peer);
      if (!sent) co_return "send failed: " + sent.error().display();
    }
    if (count_of(capture, "UDPConn.createPermissions call PerformTransaction 1") != 2) co_return "not one ask per IP";
    // Drops the two requests just counted, so that the next count covers the refresh alone.
    capture.clear();
    auto refresh = co_await relay.start_permission_refresh();
    (void)co_await std::move(refresh).join();
    // One request has to carry both IPs; a refresh that asked for each separately would be counted
    // as two.
    if (count_of(capture, "UDPConn.createPermissions call PerformTransaction 1") != 1)
      co_return "not one refresh request";
    if (!capture.has("refresh permissions successful")) co_return "the refresh was not answered with success";
    co_await alloc->first->cancel();
    co_return "ok";
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok") << coturn.log();
}

TEST_F(TurnCoturn, CloseDeletesTheAllocationSoTheSameSocketCanAllocateAgain) {
  Coturn coturn(long_term());
  ASSERT_TRUE(coturn.ready());
  auto outcome = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
    // One socket serves the whole test, because the server tells allocations apart by 5-tuple and
    // a new local port would hide a leftover one.
    auto sock = *runtime::UdpConn::bind(co_await boost::asio::this_coro::executor, {LOOPBACK, 0});
    std::expected<std::pair<std::shared_ptr<Client>, std::shared_ptr<relay_conn::RelayConn>>, std::string> first =
        std::unexpected("never tried");
    // Passing a socket makes allocate_on try only once, so waiting for the server to start is done
    // here, with up to 50 tries.
    for (int i = 0; i < 50 && !first; ++i) {
      first = co_await allocate_on(coturn.addr(), USER, PASSWORD, sock);
      if (!first) (void)co_await runtime::sleep(100ms);
    }
    if (!first) co_return "allocate: " + first.error();
    // A live allocation on this 5-tuple makes a new Allocate fail with 437.
    auto other = co_await allocate_on(coturn.addr(), USER, PASSWORD, sock);
    // Must fail while the first allocation is alive, otherwise success after the close would prove
    // nothing.
    if (other) co_return "a second allocation on one 5-tuple";
    (void)co_await first->second->close();
    // Comes after the relay's close, which sends its Refresh through this client. Cancelling
    // leaves the shared socket open for the attempts below.
    co_await first->first->cancel();
    // Starts out as an error so that the loop is entered and stops at the first success.
    std::expected<std::pair<std::shared_ptr<Client>, std::shared_ptr<relay_conn::RelayConn>>, std::string> again =
        std::unexpected("never tried");
    // coturn frees a zero-lifetime allocation at its next timer tick (about a second).
    for (int i = 0; i < 100 && !again; ++i) {
      again = co_await allocate_on(coturn.addr(), USER, PASSWORD, sock);
      // A hundred tries with 50 ms between them give at least 5 s of waiting, several times the
      // server's one-second tick.
      if (!again) (void)co_await runtime::sleep(50ms);
    }
    if (!again) co_return "no allocation after close: " + again.error();
    co_await again->first->cancel();
    co_return "ok";
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok") << coturn.log();
}

}  // namespace
}  // namespace tavrin::turn::client
