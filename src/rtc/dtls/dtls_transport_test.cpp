/*
 * Runs two transports against each other over an in-memory network and checks handshake,
 * fingerprint refusal, loss recovery and closing; certificates and role choice are tested on their
 * own. The fixture connects two sockets, make attaches recording callbacks to an endpoint, and
 * start_both sets the pair going. Transport calls go through on_strand, while the test thread
 * waits on what the callbacks recorded.
 */
#include "rtc/dtls/dtls_transport.h"

#include "runtime/runtime.h"
#include "tests/support/memory_transport.h"
#include "vnet/virtual_net.h"

#include <gtest/gtest.h>

#include <mutex>
#include <condition_variable>

namespace tavrin::rtc {
namespace {

namespace asio = boost::asio;
using runtime::SocketAddr;
// Waits return as soon as their condition holds, so this limits only how long a failing test
// takes.
constexpr auto kDeadline = std::chrono::seconds(20);

using test::on_strand;

// What one endpoint saw, filled on the strand and read by the test thread.
struct Observed {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TransportState> states;
  std::vector<std::string> messages;

  // The condition runs with the mutex held, so it may read the recorded fields but must not lock
  // the mutex again.
  bool wait_for(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline, done);
  }
  // Looks at the latest state only, so a state that was quickly followed by another can be missed.
  bool wait_state(TransportState s) {
    return wait_for([&] { return !states.empty() && states.back() == s; });
  }
};

// Two DTLS endpoints over a pair of in-memory UDP sockets.
class DtlsPair : public ::testing::Test {
 protected:
  // The two networks share one router, which is what lets datagrams pass between them. Each socket
  // is connected to the other's address, since the transport sends without naming a destination.
  void SetUp() override {
    auto a_net = std::make_shared<vnet::VirtualNet>(router_, vnet::one_interface("eth0", {"192.0.2.1"}));
    auto b_net = std::make_shared<vnet::VirtualNet>(router_, vnet::one_interface("eth0", {"192.0.2.2"}));
    a_conn_ = *a_net->bind_udp({asio::ip::make_address("192.0.2.1"), 5000});
    b_conn_ = *b_net->bind_udp({asio::ip::make_address("192.0.2.2"), 5000});
    ASSERT_TRUE(rt_.block_on(a_conn_->connect({asio::ip::make_address("192.0.2.2"), 5000})));
    ASSERT_TRUE(rt_.block_on(b_conn_->connect({asio::ip::make_address("192.0.2.1"), 5000})));
  }

  // Transports stop before their sockets close, so the closing is not seen as a read failure. The
  // null tests cover a test that ended before creating both endpoints.
  void TearDown() override {
    on_strand(strand_, [&] {
      if (a_) a_->stop();
      if (b_) b_->stop();
    });
    (void)rt_.block_on(a_conn_->close());
    (void)rt_.block_on(b_conn_->close());
  }

  // The callbacks keep a reference to seen, so it must outlive the transport.
  std::shared_ptr<DtlsTransport> make(const std::shared_ptr<runtime::PacketConn>& conn, const Certificate& own,
                                      DtlsRole role, std::string remote_fp, Observed& seen) {
    auto t = DtlsTransport::create(strand_, conn, own, DtlsOptions{role, std::move(remote_fp)});
    EXPECT_TRUE(t) << t.error();
    (*t)->on_state([&seen](TransportState s) {
      std::lock_guard lock(seen.mutex);
      seen.states.push_back(s);
      seen.changed.notify_all();
    });
    (*t)->on_recv([&seen](std::span<const std::uint8_t> data) {
      std::lock_guard lock(seen.mutex);
      seen.messages.emplace_back(data.begin(), data.end());
      seen.changed.notify_all();
    });
    return *t;
  }

  // The fixture's tests give b_ the server role. It starts first so that it is up before a_ sends
  // the opening ClientHello.
  void start_both() {
    on_strand(strand_, [&] {
      b_->start();
      a_->start();
    });
  }

  // Declaration order matters: members are destroyed in reverse, so the transports go before the
  // records their callbacks write to, and the runtime goes last.
  runtime::Runtime rt_;
  asio::any_io_executor strand_ = rt_.make_strand();
  std::shared_ptr<vnet::Router> router_ = std::make_shared<vnet::Router>();
  std::shared_ptr<runtime::PacketConn> a_conn_, b_conn_;
  Certificate a_cert_ = *Certificate::generate();
  Certificate b_cert_ = *Certificate::generate();
  Observed a_seen_, b_seen_;
  std::shared_ptr<DtlsTransport> a_, b_;
};

TEST(Certificate, EachConnectionGetsItsOwnP256Certificate) {
  auto one = Certificate::generate();
  auto two = Certificate::generate();
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->fingerprint(), two->fingerprint());
  // 32 pairs of hex digits and 31 colons: 64 + 31 = 95.
  EXPECT_EQ(one->fingerprint().size(), 95U);
  EXPECT_EQ(EVP_PKEY_get_id(one->key()), EVP_PKEY_EC);
  EXPECT_EQ(EVP_PKEY_get_bits(one->key()), 256);
}

// The last two cases leave the choice to the remote side, and we take the opposite role.
TEST(DtlsRole, FromSetup) {
  EXPECT_EQ(dtls_role(DtlsSetup::Active, DtlsSetup::Actpass), DtlsRole::Client);
  EXPECT_EQ(dtls_role(DtlsSetup::Passive, DtlsSetup::Actpass), DtlsRole::Server);
  EXPECT_EQ(dtls_role(DtlsSetup::Actpass, DtlsSetup::Active), DtlsRole::Server);
  EXPECT_EQ(dtls_role(DtlsSetup::Actpass, DtlsSetup::Passive), DtlsRole::Client);
}

TEST_F(DtlsPair, HandshakeConnectsAndCarriesDatagramsBothWays) {
  a_ = make(a_conn_, a_cert_, DtlsRole::Client, b_cert_.fingerprint(), a_seen_);
  b_ = make(b_conn_, b_cert_, DtlsRole::Server, a_cert_.fingerprint(), b_seen_);
  start_both();
  ASSERT_TRUE(a_seen_.wait_state(TransportState::Connected));
  ASSERT_TRUE(b_seen_.wait_state(TransportState::Connected));

  // Leaves room for the record overhead within the default MTU of 1200.
  const std::string big(1100, 'x');
  EXPECT_TRUE(on_strand(strand_, [&] {
    const std::string hello = "hello";
    return a_->send(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())) &&
           b_->send(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
  }));
  ASSERT_TRUE(b_seen_.wait_for([&] { return b_seen_.messages.size() == 1; }));
  ASSERT_TRUE(a_seen_.wait_for([&] { return a_seen_.messages.size() == 1; }));
  EXPECT_EQ(b_seen_.messages[0], "hello");
  EXPECT_EQ(a_seen_.messages[0], big);
}

// a_ expects the fingerprint of a third certificate, so the DTLS exchange itself completes and the
// comparison afterwards fails. b_ was given the right fingerprint and has no reason to fail.
TEST_F(DtlsPair, PeerCertificateNotMatchingTheFingerprintFails) {
  const auto stranger = *Certificate::generate();
  a_ = make(a_conn_, a_cert_, DtlsRole::Client, stranger.fingerprint(), a_seen_);
  b_ = make(b_conn_, b_cert_, DtlsRole::Server, a_cert_.fingerprint(), b_seen_);
  start_both();
  ASSERT_TRUE(a_seen_.wait_state(TransportState::Failed));
  EXPECT_EQ(on_strand(strand_, [&] { return a_->failure(); }), "certificate fingerprint mismatch");
  EXPECT_FALSE(on_strand(strand_, [&] { return a_->send(std::vector<std::uint8_t>{1, 2, 3}); }));
  // The server checks the client's certificate the same way.
  EXPECT_NE(on_strand(strand_, [&] { return b_->state(); }), TransportState::Failed);
}

// The mirror case: now the server holds the wrong fingerprint. Only b_ is checked, because the
// client's own comparison succeeds.
TEST_F(DtlsPair, ServerRejectsClientWithWrongCertificate) {
  const auto stranger = *Certificate::generate();
  a_ = make(a_conn_, a_cert_, DtlsRole::Client, b_cert_.fingerprint(), a_seen_);
  b_ = make(b_conn_, b_cert_, DtlsRole::Server, stranger.fingerprint(), b_seen_);
  start_both();
  ASSERT_TRUE(b_seen_.wait_state(TransportState::Failed));
  EXPECT_EQ(on_strand(strand_, [&] { return b_->failure(); }), "certificate fingerprint mismatch");
}

TEST_F(DtlsPair, HandshakeSurvivesLostFlightsByRetransmitting) {
  int dropped = 0;
  std::mutex m;
  router_->set_filter([&](const SocketAddr&, const SocketAddr&) {
    std::lock_guard lock(m);
    // The first datagram sees 0 < 1 and is dropped; the second sees 1 < 1 and passes. The server
    // does not speak first, so the lost one comes from the client, and only its timer can restart
    // the exchange.
    return dropped++ < 1;  // the client's first ClientHello is lost
  });
  a_ = make(a_conn_, a_cert_, DtlsRole::Client, b_cert_.fingerprint(), a_seen_);
  b_ = make(b_conn_, b_cert_, DtlsRole::Server, a_cert_.fingerprint(), b_seen_);
  start_both();
  // EXPECT rather than ASSERT, so a timeout still reaches the line that removes the filter, which
  // refers to this function's locals.
  EXPECT_TRUE(a_seen_.wait_state(TransportState::Connected));
  EXPECT_TRUE(b_seen_.wait_state(TransportState::Connected));
  router_->set_filter(nullptr);
}

TEST_F(DtlsPair, StopSendsCloseNotifyAndThePeerCloses) {
  a_ = make(a_conn_, a_cert_, DtlsRole::Client, b_cert_.fingerprint(), a_seen_);
  b_ = make(b_conn_, b_cert_, DtlsRole::Server, a_cert_.fingerprint(), b_seen_);
  start_both();
  // Both sides must be connected first, because stop sends close_notify only from that state.
  ASSERT_TRUE(b_seen_.wait_state(TransportState::Connected));
  ASSERT_TRUE(a_seen_.wait_state(TransportState::Connected));
  on_strand(strand_, [&] { a_->stop(); });
  EXPECT_TRUE(a_seen_.wait_state(TransportState::Closed));
  // The sockets stay open until TearDown, so b_ can learn of the close only from the alert.
  EXPECT_TRUE(b_seen_.wait_state(TransportState::Closed));
}

}  // namespace
}  // namespace tavrin::rtc
