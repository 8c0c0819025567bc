// The TURN stream connection: framing, and allocations over TCP and TLS on a coturn the tests
// start (a CA made at test time; the client trusts it only through SSL_CERT_FILE, as it would
// trust the system's roots).

#include "ice/turn_stream/turn_stream.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/udp_conn.h"
#include "tests/support/coturn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "turn/client/client.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <mutex>
#include <fstream>

namespace tavrin::ice::turn_stream {
namespace {

using namespace std::chrono_literals;
using runtime::SocketAddr;
// Listeners bind to it with port 0, which lets the system pick a free port for each test.
const auto LOOPBACK = boost::asio::ip::make_address("127.0.0.1");

TEST(TurnStreamFrame, LengthsFromTheHeader) {
  // lengths holds the exact and the padded size, both counting the header; nullopt marks a header
  // that must be refused.
  struct Case {
    std::vector<std::uint8_t> header;
    std::optional<std::pair<std::size_t, std::size_t>> lengths;
  };
  // ChannelData counts 4 header bytes, so length 5 gives 9 and pads to 12; STUN counts 20, so
  // length 8 gives 28. The last four headers take the first and last bytes of the refused ranges
  // 0x50 to 0x7F and 0x80 to 0xFF, or values inside them.
  const Case cases[] = {
      {{0x40, 0x00, 0x00, 0x05}, {{9, 12}}},   // ChannelData, L = 5: padded to 12
      {{0x4F, 0xFF, 0x00, 0x08}, {{12, 12}}},  // L = 8: no padding
      {{0x40, 0x00, 0x00, 0x00}, {{4, 4}}},
      {{0x00, 0x01, 0x00, 0x08}, {{28, 28}}},  // STUN, L = 8
      {{0x01, 0x13, 0x00, 0x06}, std::nullopt},  // STUN length not a multiple of 4
      {{0x50, 0x00, 0x00, 0x04}, std::nullopt},
      {{0x7F, 0x00, 0x00, 0x04}, std::nullopt},
      {{0x80, 0x00, 0x00, 0x04}, std::nullopt},
      {{0xFF, 0x00, 0x00, 0x04}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = frame_length(c.header);
    // Stops the test on a mismatch, so that lengths is not read below while empty. The first
    // header byte names the failing case.
    ASSERT_EQ(got.has_value(), c.lengths.has_value()) << int(c.header[0]);
    if (got) {
      EXPECT_EQ(got->exact, c.lengths->first);
      EXPECT_EQ(got->padded, c.lengths->second);
    }
  }
}

// A TCP listener on loopback that keeps what it reads.
struct Sink {
  explicit Sink(boost::asio::ip::tcp::acceptor a) : acceptor(std::move(a)) {}
  boost::asio::ip::tcp::acceptor acceptor;
  std::mutex mutex;
  std::vector<std::uint8_t> got;  // guarded by mutex
  // Returns a snapshot, so the test can compare the bytes while run goes on adding to them.
  std::vector<std::uint8_t> copy() {
    std::lock_guard lock(mutex);
    return got;
  }
  // Serves a single connection and returns when it ends or fails.
  boost::asio::awaitable<void> run() {
    auto [ec, sock] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    std::array<std::uint8_t, 256> buf{};
    for (;;) {
      auto [rec, n] = co_await sock.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (rec) co_return;
      // Taken after the read has finished and released before the next one, so the mutex is not
      // held across a suspension.
      std::lock_guard lock(mutex);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
};

// The pointer is taken by value, so the coroutine itself keeps the Sink alive for as long as it
// runs.
boost::asio::awaitable<void> sink_run(std::shared_ptr<Sink> s) { co_await s->run(); }

// Sends valid and invalid frames and then compares the bytes on the wire, which shows both that
// padding was added and that refused frames left nothing behind.
TEST(TurnStream, SendPadsChannelDataAndRefusesBadFrames) {
  runtime::Runtime rt;
  auto outcome = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto sink = std::make_shared<Sink>(boost::asio::ip::tcp::acceptor(ex, {LOOPBACK, 0}));
    const auto port = sink->acceptor.local_endpoint().port();
    auto body = sink_run(sink);
    auto task = runtime::spawn(std::move(body));
    auto conn = co_await TurnStreamConn::connect_inner("127.0.0.1", port, false);
    if (!conn) co_return "connect: " + conn.error().display();
    auto& c = **conn;
    // A ChannelData message with length 5 and body 1 to 5: 4 + 5 = 9 bytes, without padding.
    std::vector<std::uint8_t> nine(9, 0);
    nine[0] = 0x40;
    nine[3] = 0x05;
    for (std::uint8_t i = 0; i < 5; ++i) nine[4 + i] = static_cast<std::uint8_t>(i + 1);
    auto n = co_await c.send(nine);
    if (!n) co_return "send: " + n.error().display();
    if (*n != 9) co_return "9-byte ChannelData not sent as 9";
    // The same message with its 3 zero bytes of padding already in place, which must go out
    // unchanged.
    std::vector<std::uint8_t> twelve(nine.begin(), nine.end());
    twelve.resize(12, 0);
    n = co_await c.send(twelve);
    if (!n || *n != 12) co_return "padded ChannelData not sent as 12";
    // 10 and 11 lie between the exact 9 and the padded 12, so both must be refused.
    for (std::size_t size = 10; size <= 11; ++size) {
      std::vector<std::uint8_t> odd = twelve;
      odd.resize(size);
      auto r = co_await c.send(odd);
      if (r || r.error().display() != "TURN frame length does not match its header") co_return "odd length accepted";
    }
    // The length field of 6 is not a multiple of 4, so the header is refused before the frame's
    // size is compared with it.
    std::vector<std::uint8_t> bad_stun(8, 0);
    bad_stun[1] = 0x13;
    bad_stun[3] = 0x06;
    auto bad = co_await c.send(bad_stun);
    if (bad || bad.error().display() != "invalid TURN frame prefix or length") co_return "bad STUN length accepted";
    // The frame itself is valid; only the port differs from the connected server.
    auto other = co_await c.send_to(nine, SocketAddr{LOOPBACK, static_cast<std::uint16_t>(port + 1)});
    if (other || other.error().display() != "TURN stream target differs from the connected server") {
      co_return "another target accepted";
    }
    auto connect = co_await c.connect(SocketAddr{LOOPBACK, port});
    if (connect || connect.error().display() != "already connected") co_return "connect accepted";
    // The sink reads in its own task, so the bytes may arrive a little later. This waits up to 200
    // times 10 ms, about 2 seconds, for two frames of 12 bytes.
    for (int i = 0; i < 200 && sink->copy().size() < 24; ++i) (void)co_await runtime::sleep(10ms);
    // The 9-byte and the 12-byte send must look the same on the wire.
    std::vector<std::uint8_t> want(twelve.begin(), twelve.end());
    want.insert(want.end(), twelve.begin(), twelve.end());
    if (sink->copy() != want) co_return fmt::format("wire has {} bytes, not two padded frames", sink->copy().size());
    (void)co_await c.close();
    (void)co_await c.close();
    // One byte is also too short for a header, so the expected text shows that the closed check
    // comes first.
    const std::vector<std::uint8_t> one(1, 1);
    auto after = co_await c.send(one);
    if (after || after.error().display() != "TURN stream is closed") co_return "send after close";
    task.abort();
    co_return "ok";
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok");
}

// A frame whose body bytes count up from `seed`.
std::vector<std::uint8_t> frame(std::uint8_t first, std::size_t header_and_body, std::uint16_t length,
                                std::uint8_t seed) {
  // The length field is set apart from the vector's size, so the caller must keep the two in
  // agreement.
  std::vector<std::uint8_t> f(header_and_body);
  f[0] = first;
  // Big-endian: 1000 is 0x03E8, so byte 2 becomes 0x03 and byte 3 becomes 0xE8.
  f[2] = static_cast<std::uint8_t>(length >> 8);
  f[3] = static_cast<std::uint8_t>(length & 0xFF);
  // Values wrap at 256. With seed 2 a 5-byte body reads 6, 7, 8, 9, 10, and differing seeds tell
  // the frames apart.
  for (std::size_t i = 4; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(seed + i);
  return f;
}

TEST(TurnStream, ReceivesWholeFramesWithoutTheirPadding) {
  // Large after small and small after large, so that a frame never shows bytes of the one before.
  const std::vector<std::vector<std::uint8_t>> frames{
      frame(0x00, 20 + 1000, 1000, 1), frame(0x40, 4 + 5, 5, 2), frame(0x01, 20 + 8, 8, 3),
      frame(0x4F, 4 + 1000, 1000, 4),  frame(0x40, 4 + 1, 1, 5), frame(0x40, 4 + 0, 0, 6),
  };
  // All frames back to back, each padded to a multiple of 4: 1020 + 12 + 28 + 1004 + 8 + 4 = 2076
  // bytes. The server writes them in one go, so the client has to find the boundaries itself.
  std::vector<std::uint8_t> wire;
  for (const auto& f : frames) {
    wire.insert(wire.end(), f.begin(), f.end());
    while (wire.size() % 4 != 0) wire.push_back(0xEE);  // padding is whatever the peer wrote
  }
  runtime::Runtime rt;
  auto outcome = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
    const auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::ip::tcp::acceptor acceptor(ex, {LOOPBACK, 0});
    const auto port = acceptor.local_endpoint().port();
    auto serve = [](boost::asio::ip::tcp::acceptor& a,
                    const std::vector<std::uint8_t>& bytes) -> boost::asio::awaitable<void> {
      auto [ec, sock] = co_await a.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      (void)co_await boost::asio::async_write(sock, boost::asio::buffer(bytes),
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
      // Held open: the end of the stream is not part of this test.
      boost::asio::steady_timer hold(a.get_executor(), std::chrono::minutes(1));
      (void)co_await hold.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    };
    auto task = runtime::spawn(serve(acceptor, wire));
    auto conn = co_await TurnStreamConn::connect_inner("127.0.0.1", port, false);
    if (!conn) co_return "connect: " + conn.error().display();
    // Larger than the largest frame of 1020 bytes, since recv closes the connection when a frame
    // does not fit.
    std::vector<std::uint8_t> buf(2000, 0xAA);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // The outer value is empty on a timeout, the inner one holds the receive error.
      auto got = co_await runtime::with_timeout(5s, (*conn)->recv_from(buf));
      if (!got || !*got) co_return fmt::format("frame {} not received", i);
      const std::vector<std::uint8_t> received(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*got)->first));
      // Comparing whole vectors checks the size too, so a padding byte left on the end would fail
      // here.
      if (received != frames[i])
        co_return fmt::format("frame {}: {} bytes, not its own {}", i, received.size(), frames[i].size());
      if ((*got)->second != *(*conn)->remote_addr()) co_return "source is not the server";
    }
    task.abort();
    co_return "ok";
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok");
}

// Allocates over the stream and relays one datagram to a UDP peer and back.
boost::asio::awaitable<std::string> allocate_over(std::string host, std::uint16_t port, bool tls) {
  const auto ex = co_await boost::asio::this_coro::executor;
  // Starts as an error, so that there is a value to assign over and to report.
  std::expected<std::shared_ptr<TurnStreamConn>, runtime::ConnError> conn =
      std::unexpected(runtime::ConnError::other("never tried"));
  // Until coturn listens the connection is refused.
  for (int i = 0; i < 50; ++i) {
    conn = co_await TurnStreamConn::connect_inner(host, port, tls);
    if (conn || conn.error().io_error().kind != runtime::IoErrorKind::ConnectionRefused) break;
    (void)co_await runtime::sleep(100ms);
  }
  if (!conn) co_return "connect: " + conn.error().display();
  turn::client::ClientConfig cfg;
  cfg.turn_server_addr = (*conn)->remote_addr()->to_string();
  // Must match the user in CREDENTIALS.
  cfg.username = "alice";
  cfg.password = "correct-horse";
  cfg.conn = *conn;
  cfg.reliable = true;
  auto client = co_await turn::client::Client::create(std::move(cfg));
  if (!client) co_return "client: " + client.error().display();
  (void)co_await (*client)->listen();
  auto relay = co_await (*client)->allocate();
  if (!relay) co_return "allocate: " + relay.error().display();
  auto peer = *runtime::UdpConn::bind(ex, {LOOPBACK, 0});
  const std::vector<std::uint8_t> hello(2, 'h');
  std::vector<std::uint8_t> buf(64);
  bool echoed = false;
  // Datagrams may be lost, so the round trip is tried up to ten times.
  for (int i = 0; i < 10 && !echoed; ++i) {
    if (!co_await (*relay)->send_to(hello, *peer->local_addr())) co_return "send failed";
    // The peer answers to the source address it saw, which leads back through the relay.
    auto at_peer = co_await runtime::with_timeout(500ms, peer->recv_from(buf));
    if (!at_peer || !*at_peer) continue;
    (void)co_await peer->send_to(hello, (*at_peer)->second);
    auto back = co_await runtime::with_timeout(2s, (*relay)->recv_from(buf));
    // The reply must have the 2 bytes of hello.
    echoed = back && *back && (*back)->first == 2;
  }
  (void)co_await (*relay)->close();
  (void)co_await (*client)->close();
  co_return echoed ? "ok" : "no round trip";
}

const std::vector<std::string> CREDENTIALS{"--lt-cred-mech", "--user=alice:correct-horse"};

TEST(TurnStreamCoturn, AllocatesOverTcp) {
  test::Coturn coturn(CREDENTIALS);
  ASSERT_TRUE(coturn.ready());
  runtime::Runtime rt;
  auto outcome = rt.block_on(allocate_over("127.0.0.1", coturn.port(), false));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok") << coturn.log();
}

class TurnStreamTls : public ::testing::Test {
 protected:
  // coturn with a certificate for `names` from a CA made now; the client trusts that CA only
  // when `trusted`.
  void start(const std::vector<std::string>& names, bool trusted) {
    auto ca = testing::TestCa::create();
    auto cert = ca.issue(names, {});
    // The temporary stream is closed at the end of the statement, so each file is complete before
    // coturn starts.
    std::ofstream(certs_.file("cert.pem")) << cert.certificate_pem;
    std::ofstream(certs_.file("key.pem")) << cert.private_key_pem;
    // In the untrusted case the client gets the root of a second, unrelated CA, so its trust file
    // is valid but does not cover the server's certificate.
    std::ofstream(certs_.file("ca.pem")) << (trusted ? ca.certificate_pem()
                                                     : testing::TestCa::create().certificate_pem());
    ::setenv("SSL_CERT_FILE", certs_.file("ca.pem").c_str(), 1);
    // Chosen up front because it has to be passed on the command line.
    tls_port_ = test::free_loopback_port();
    auto args = CREDENTIALS;
    args.push_back("--cert=" + certs_.file("cert.pem"));
    args.push_back("--pkey=" + certs_.file("key.pem"));
    args.push_back("--tls-listening-port=" + std::to_string(tls_port_));
    coturn_.emplace(args);
  }
  // The variable belongs to the whole process and would otherwise carry over into later tests.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
  // Declared before coturn_, so it is destroyed after it and the certificate files outlive the
  // server.
  testing::TempDir certs_;
  std::optional<test::Coturn> coturn_;
  std::uint16_t tls_port_ = 0;
  runtime::Runtime rt_;
};

// The client connects by the name in the certificate, so both the chain and the name check must
// pass.
TEST_F(TurnStreamTls, AllocatesOverTlsWithAVerifiedCertificate) {
  start({"localhost"}, true);
  ASSERT_TRUE(coturn_->ready());
  auto outcome = rt_.block_on(allocate_over("localhost", tls_port_, true));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok") << coturn_->log();
}

TEST_F(TurnStreamTls, WrongHostAndUntrustedCertificatesFail) {
  struct Case {
    std::vector<std::string> names;
    bool trusted;
  };
  // Each case breaks one check only: first the right CA with a wrong name, then the right name
  // with an unrelated CA.
  for (const auto& c : {Case{{"other.test"}, true}, Case{{"localhost"}, false}}) {
    start(c.names, c.trusted);
    ASSERT_TRUE(coturn_->ready());
    auto outcome = rt_.block_on(allocate_over("localhost", tls_port_, true));
    ASSERT_TRUE(outcome);
    // Only the start is compared, as the reason in brackets differs between the two cases.
    EXPECT_TRUE(outcome->starts_with("connect: TLS handshake failed: certificate verify failed")) << *outcome;
    // Stops this server before the next round overwrites its certificate files.
    coturn_.reset();
  }
}

}  // namespace
}  // namespace tavrin::ice::turn_stream
