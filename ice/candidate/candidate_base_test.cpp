/*
 * Exercises the candidate code from the outside, in memory and over loopback sockets. Most tests
 * build a candidate through the host constructor or from an attribute line, then check its
 * priority, foundation, written form, equality or error against literal values. The closing and
 * sending tests drive coroutines to completion on a runtime, where the outer result belongs to the
 * runtime and the inner one to the candidate call. Two tests fill the parts record directly, to
 * reach states that a parsed line cannot produce.
 */
#include "ice/candidate/candidate_base.h"

#include "ice/candidate/candidate_host.h"
#include "ice/candidate/candidate_relay.h"
#include "ice/candidate/candidate_server_reflexive.h"
#include "runtime/runtime.h"
#include "runtime/udp_conn.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tavrin::ice::candidate::candidate_base {
namespace {

using error::Error;
using network_type::NetworkType;
using tcp_type::TcpType;
using boost::asio::ip::make_address;

// Builds a host candidate with no id, foundation, priority or connection set, so the first three
// are drawn or computed and nothing can be sent. ASSERT macros need a void function, so a failure
// is recorded with EXPECT and null is returned.
std::shared_ptr<CandidateBase> host(const std::string& address, std::uint16_t port, std::uint16_t component = 1,
                                    const std::string& network = "udp", TcpType tcp = TcpType::Unspecified) {
  CandidateBaseConfig c;
  c.network = network;
  c.address = address;
  c.port = port;
  c.component = component;
  auto r = candidate_host::CandidateHostConfig{std::move(c), tcp}.new_candidate_host();
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *r : nullptr;
}

// Reads a line that is expected to be good. A refusal puts the line and the error text in the test
// log and yields null.
std::shared_ptr<CandidateBase> parse(std::string_view line) {
  auto r = unmarshal_candidate(line);
  EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().display());
  return r ? *r : nullptr;
}

// The middle part of a priority for a UDP candidate: the largest 16-bit preference, shifted left
// by 8 to leave the low byte for the component.
constexpr std::uint32_t UDP_LOCAL_PREF = 65535u << 8;
using VoidResult = std::expected<void, Error>;
using SizeResult = std::expected<std::size_t, Error>;
// What close() gives when the closed channel holds no sender, either because none was ever put
// there or because an earlier close used it up.
const VoidResult CLOSED = std::unexpected(Error(Error::Kind::ErrClosed));

// The expected value is the type preference shifted by 24, plus the local preference shifted by 8,
// plus 256 minus the component. A UDP host with component 1 gives 2113929216 + 16776960 + 255 =
// 2130706431.
TEST(Candidate, PriorityFollowsTypeNetworkAndComponent) {
  struct Case {
    const char* name;
    std::shared_ptr<Candidate> c;
    std::uint32_t want;
  };
  // The parsed lines carry priority 0, which means "compute it"; any other number would be
  // returned as it stands and bypass the formula. Relay has type preference 0, so its sum has no
  // 24-bit term. For TCP hosts a direction weight is multiplied by 8192 and added to 8191: active
  // gives 6 * 8192 + 8191 = 57343, and an unspecified direction leaves just 8191.
  const Case cases[] = {
      {"host", host("192.0.2.1", 1), (126u << 24) + UDP_LOCAL_PREF + 255},
      {"host, component 2", host("192.0.2.1", 1, 2), (126u << 24) + UDP_LOCAL_PREF + 254},
      {"srflx", parse("1 1 udp 0 203.0.113.7 5000 typ srflx raddr 0.0.0.0 rport 5000"),
       (100u << 24) + UDP_LOCAL_PREF + 255},
      {"prflx", parse("1 1 udp 0 203.0.113.7 5000 typ prflx"), (110u << 24) + UDP_LOCAL_PREF + 255},
      {"relay", parse("1 1 udp 0 203.0.113.7 5000 typ relay"), UDP_LOCAL_PREF + 255},
      {"tcp host active", host("192.0.2.1", 9, 1, "tcp", TcpType::Active),
       (126u << 24) + ((6u * 8192 + 8191) << 8) + 255},
      {"tcp host passive", host("192.0.2.1", 9, 1, "tcp", TcpType::Passive),
       (126u << 24) + ((4u * 8192 + 8191) << 8) + 255},
      {"tcp host so", host("192.0.2.1", 9, 1, "tcp", TcpType::SimultaneousOpen),
       (126u << 24) + ((2u * 8192 + 8191) << 8) + 255},
      {"tcp host unspecified", host("192.0.2.1", 9, 1, "tcp"), (126u << 24) + (8191u << 8) + 255},
  };
  for (const auto& c : cases) {
    // Has to stop the test here, because the next line dereferences the pointer.
    ASSERT_TRUE(c.c) << c.name;
    EXPECT_EQ(c.c->priority(), c.want) << c.name;
  }
}

TEST(Candidate, ServerReflexiveTcpRanksSimultaneousOpenFirst) {
  // Uses the parts record because reading a server-reflexive line discards its tcptype, so a
  // parsed candidate could not carry the direction. The network type must be a TCP one for the
  // direction to matter.
  auto prio = [](TcpType t) {
    CandidateBase::Parts p;
    p.candidate_type = CandidateType::ServerReflexive;
    p.network_type = NetworkType::Tcp4;
    p.tcp_type = t;
    p.component = 1;
    return CandidateBase(std::move(p)).priority();
  };
  // The order differs from the host one above, where active comes first and simultaneous-open
  // ranks below passive.
  EXPECT_GT(prio(TcpType::SimultaneousOpen), prio(TcpType::Active));
  EXPECT_GT(prio(TcpType::Active), prio(TcpType::Passive));
}

// The hash covers the network type with its address family ("udp4"), while the written line
// carries the bare "udp". Changing the hashed text changes every computed foundation, which the
// literal here would reveal.
TEST(Candidate, FoundationIsTheCrc32cOfTypeAddressAndNetwork) {
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);  // the CRC-32C check value
  auto c = host("192.168.1.10", 50000);
  EXPECT_EQ(c->foundation(), "698316492");  // CRC-32C("host192.168.1.10udp4")
  EXPECT_EQ(host("192.168.1.10", 1, 2)->foundation(), c->foundation());  // port and component do not count
  // The priority is taken from the candidate because only the foundation and the layout are being
  // pinned; with component 1 it is the computed 2130706431.
  EXPECT_EQ(c->marshal(), fmt::format("698316492 1 udp {} 192.168.1.10 50000 typ host", c->priority()));
}

TEST(Candidate, OverridesAreReturnedUnchanged) {
  // Neither value could come from the computation: "abc" is not a decimal checksum, and a computed
  // host priority would be 2130706431. Getting them back shows that a foundation and a nonzero
  // priority from the line take precedence.
  auto c = parse("abc 1 udp 12345 192.0.2.1 5000 typ host");
  EXPECT_EQ(c->foundation(), "abc");
  EXPECT_EQ(c->priority(), 12345u);
  EXPECT_EQ(c->marshal(), "abc 1 udp 12345 192.0.2.1 5000 typ host");
}

TEST(Candidate, BrowserLinesRoundTrip) {
  // The last entry has a leading space, a tab between fields and a trailing CR LF, so the reader
  // has to split on whitespace of several kinds. The two upper-case transports check that the
  // network name is matched in any case.
  const char* lines[] = {
      // Chromium
      "1467250027 1 udp 2122260223 192.168.1.5 46243 typ host generation 0 network-id 1",
      "842163049 1 udp 1677729535 203.0.113.7 48956 typ srflx raddr 192.168.1.5 rport 48956 generation 0 "
      "ufrag abcd network-id 1 network-cost 10",
      "1191371398 1 tcp 1518280447 192.168.1.5 9 typ host tcptype active generation 0 network-id 1",
      "3498861234 1 udp 41885439 198.51.100.4 60001 typ relay raddr 203.0.113.7 rport 48956 generation 0",
      // Firefox
      "0 1 UDP 2122252543 192.168.1.5 54321 typ host",
      "2 1 TCP 2105524479 192.168.1.5 9 typ host tcptype active",
      "3 1 UDP 1686052863 203.0.113.7 54321 typ srflx raddr 192.168.1.5 rport 54321",
      "1 1 udp 2122194687 2001:db8::5 50000 typ host",
      " 4 1\tudp 100 192.0.2.9 7 typ host\r\n",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    auto a = parse(line);
    ASSERT_TRUE(a);
    // The second candidate is read from the first one's output, not from the source line.
    // Extensions such as generation or network-cost have no field in the candidate, so the output
    // can be shorter than the input, and only the two candidates can be compared.
    auto b = parse(a->marshal());
    ASSERT_TRUE(b);
    EXPECT_TRUE(a->equal(*b));
    EXPECT_EQ(a->priority(), b->priority());
    EXPECT_EQ(a->foundation(), b->foundation());
    EXPECT_EQ(a->component(), b->component());
    EXPECT_EQ(a->marshal(), b->marshal());
  }
  // The checks below pick lines by index, so a new entry belongs at the end of the table. Entry 1
  // is two adjacent literals that the compiler joins into one string.
  auto srflx = parse(lines[1]);
  EXPECT_EQ(srflx->candidate_type(), CandidateType::ServerReflexive);
  EXPECT_EQ(srflx->related_address(), (CandidateRelatedAddress{"192.168.1.5", 48956}));
  EXPECT_EQ(srflx->addr(), (runtime::SocketAddr{make_address("203.0.113.7"), 48956}));
  EXPECT_EQ(srflx->to_string(), "udp4 srflx 203.0.113.7:48956 related 192.168.1.5:48956");
  EXPECT_EQ(parse(lines[2])->tcp_type(), TcpType::Active);
  EXPECT_EQ(parse(lines[2])->network_type(), NetworkType::Tcp4);
  EXPECT_EQ(parse(lines[7])->network_type(), NetworkType::Udp6);
  EXPECT_EQ(parse(lines[4])->to_string(), "udp4 host 192.168.1.5:54321");
}

TEST(Candidate, UnmarshalErrors) {
  struct Case {
    const char* line;
    Error::Kind kind;
    const char* display;
  };
  // The order of the checks shows where one line has two faults: "typ bogus raddr x" reports the
  // incomplete related address, not the unknown type. The number limits follow the field widths:
  // 70000 exceeds a 16-bit component, and 4294967296 is one more than a 32-bit priority can hold.
  // A bad address gives ParseIp for a host but ErrAddressParseFailed for the other types, and the
  // ".local" suffix is matched in lower case, so "abcd.LOCAL" is treated as a malformed IP.
  const Case cases[] = {
      {"1 1 udp 1 192.0.2.1 5000 typ", Error::Kind::Other, "ErrAttributeTooShortIceCandidate (7)"},
      {"", Error::Kind::Other, "ErrAttributeTooShortIceCandidate (0)"},
      {"1 -1 udp 1 192.0.2.1 5000 typ host", Error::Kind::ParseInt, "parse int: invalid digit found in string"},
      {"1 + udp 1 192.0.2.1 5000 typ host", Error::Kind::ParseInt, "parse int: invalid digit found in string"},
      {"1 70000 udp 1 192.0.2.1 5000 typ host", Error::Kind::ParseInt,
       "parse int: number too large to fit in target type"},
      {"1 1 udp 4294967296 192.0.2.1 5000 typ host", Error::Kind::ParseInt,
       "parse int: number too large to fit in target type"},
      {"1 1 udp 1 192.0.2.1 port typ host", Error::Kind::ParseInt, "parse int: invalid digit found in string"},
      {"1 1 udp 1 192.0.2.1 5000 typ host raddr 192.0.2.2", Error::Kind::Other, "ErrParseRelatedAddr: incorrect length"},
      {"1 1 udp 1 192.0.2.1 5000 typ host tcptype", Error::Kind::Other, "ErrParseType: incorrect length"},
      {"1 1 udp 1 192.0.2.1 5000 typ bogus", Error::Kind::Other, "ErrUnknownCandidateType (bogus)"},
      {"1 1 udp 1 192.0.2.1 5000 typ bogus raddr x", Error::Kind::Other, "ErrParseRelatedAddr: incorrect length"},
      {"1 1 udp 1 192.0.2.1 5000 typ srflx raddr 192.0.2.2 rport -5", Error::Kind::ParseInt,
       "parse int: invalid digit found in string"},
      {"1 1 udp 1 not-an-ip 5000 typ host", Error::Kind::ParseIp, "parse addr: invalid IP address syntax"},
      {"1 1 udp 1 abcd.LOCAL 5000 typ host", Error::Kind::ParseIp, "parse addr: invalid IP address syntax"},
      {"1 1 udp 1 not-an-ip 5000 typ srflx", Error::Kind::ErrAddressParseFailed, "failed to parse address"},
      {"1 1 sctp 1 192.0.2.1 5000 typ host", Error::Kind::ErrDetermineNetworkType, "unable to determine networkType"},
      {"1 1 xx 1 192.0.2.1 5000 typ relay", Error::Kind::ErrDetermineNetworkType, "unable to determine networkType"},
  };
  for (const auto& c : cases) {
    auto r = unmarshal_candidate(c.line);
    // Reading error() from a result that holds a value is undefined, so the test must stop here if
    // the line was accepted.
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().kind(), c.kind) << c.line;
    EXPECT_EQ(r.error().display(), c.display) << c.line;
  }
}

TEST(Candidate, UnmarshalEdgeForms) {
  // One optional leading plus is accepted in component, priority and port alike, while a plus
  // without digits is refused, as the error table shows.
  auto plus = parse("1 +1 udp +7 192.0.2.1 +5000 typ host");
  EXPECT_EQ(plus->component(), 1);
  EXPECT_EQ(plus->port(), 5000);
  EXPECT_EQ(plus->priority(), 7u);

  // A server-reflexive line without a related address still has one, empty.
  auto bare = parse("1 1 udp 1 203.0.113.7 5000 typ srflx");
  EXPECT_EQ(bare->related_address(), (CandidateRelatedAddress{"", 0}));
  EXPECT_EQ(bare->to_string(), "udp4 srflx 203.0.113.7:5000 related :0");
  // The empty address leaves two spaces in a row between "raddr" and "rport".
  EXPECT_EQ(bare->marshal(), "1 1 udp 1 203.0.113.7 5000 typ srflx raddr  rport 0");

  // The first extension wins: the TCP type is kept and the related address dropped.
  auto tcp = parse("1 1 tcp 1 192.0.2.1 9 typ host tcptype passive raddr 192.0.2.2 rport 5");
  EXPECT_EQ(tcp->tcp_type(), TcpType::Passive);
  EXPECT_FALSE(tcp->related_address());
  // A host keeps no related address, a server-reflexive candidate no TCP type.
  EXPECT_FALSE(parse("1 1 udp 1 192.0.2.1 9 typ host raddr 192.0.2.2 rport 5")->related_address());
  EXPECT_EQ(parse("1 1 tcp 1 192.0.2.1 9 typ srflx tcptype active")->tcp_type(), TcpType::Unspecified);

  // A related address that is no IP (an mDNS name) is kept as it stands and written back.
  auto named = parse("1 1 udp 1 203.0.113.7 5000 typ relay raddr host.local rport 5000");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->related_address(), (CandidateRelatedAddress{"host.local", 5000}));
  EXPECT_EQ(named->marshal(), "1 1 udp 1 203.0.113.7 5000 typ relay raddr host.local rport 5000");

  // A multicast-DNS host has no IP until it is resolved.
  auto mdns = parse("1 1 tcp 1 3f9ad0a6-1b2c-4d5e-8f90-0123456789ab.local 5000 typ host generation 0");
  EXPECT_EQ(mdns->addr(), (runtime::SocketAddr{boost::asio::ip::address_v4::any(), 0}));
  // Although the line says tcp, the type stays at this placeholder until an address is known,
  // because the family is needed to choose between Tcp4 and Tcp6.
  EXPECT_EQ(mdns->network_type(), NetworkType::Udp4);
  ASSERT_TRUE(mdns->set_ip(make_address("192.0.2.44")));
  EXPECT_EQ(mdns->network_type(), NetworkType::Tcp4);
  // The port comes from the line, since the resolved address held port 0 until now.
  EXPECT_EQ(mdns->addr(), (runtime::SocketAddr{make_address("192.0.2.44"), 5000}));
}

TEST(Candidate, SetIpFailureChangesNothing) {
  // Server-reflexive candidates keep no network name, so a later set_ip cannot tell the network.
  auto c = parse("1 1 udp 1 203.0.113.7 5000 typ srflx");
  // The IPv6 address differs in family from the current one, so a partial update would show up in
  // the two checks that follow. The network type has to be settled before anything is stored.
  EXPECT_EQ(c->set_ip(make_address("2001:db8::1")), std::unexpected(Error(Error::Kind::ErrDetermineNetworkType)));
  EXPECT_EQ(c->network_type(), NetworkType::Udp4);
  EXPECT_EQ(c->addr(), (runtime::SocketAddr{make_address("203.0.113.7"), 5000}));
}

TEST(Candidate, EqualityIgnoresIdComponentPriorityAndFoundation) {
  // The baseline for the table. The first case changes foundation, component and priority together
  // and must still be equal; the others each change one thing that counts: port, address,
  // transport or type.
  auto a = parse("a 1 udp 100 192.0.2.1 5000 typ host");
  struct Case {
    const char* line;
    bool want;
  };
  const Case cases[] = {
      {"b 2 udp 200 192.0.2.1 5000 typ host", true},
      {"a 1 udp 100 192.0.2.1 5001 typ host", false},
      {"a 1 udp 100 192.0.2.2 5000 typ host", false},
      {"a 1 tcp 100 192.0.2.1 5000 typ host", false},
      {"a 1 udp 100 192.0.2.1 5000 typ prflx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(a->equal(*parse(c.line)), c.want) << c.line;
  // Two readings of the same line draw separate ids, so an id identifies an object and not the
  // candidate it describes.
  EXPECT_NE(a->id(), parse("a 1 udp 100 192.0.2.1 5000 typ host")->id());
  // Only one of them has a related address.
  auto with = parse("1 1 udp 1 203.0.113.7 5000 typ srflx raddr 1.2.3.4 rport 1");
  // Built by hand because a parsed server-reflexive line gets a related address even when it names
  // none. Here the optional is really unset.
  CandidateBase::Parts p;
  p.candidate_type = CandidateType::ServerReflexive;
  p.network_type = NetworkType::Udp4;
  p.address = "203.0.113.7";
  p.port = 5000;
  EXPECT_FALSE(with->equal(CandidateBase(std::move(p))));
}

// Records the order of the calls a closing candidate makes.
class RecordingRelayClient final : public RelayClient {
 public:
  // Keeps a reference to the caller's log, so the vector must outlive this client and the
  // candidate that shares ownership of it.
  explicit RecordingRelayClient(std::vector<std::string>& log) : log_(log) {}
  boost::asio::awaitable<void> cancel() override {
    log_.push_back("cancel");
    co_return;
  }
  boost::asio::awaitable<std::expected<void, turn::error::Error>> close() override {
    log_.push_back("close");
    // Fails on purpose: the candidate's own close must still succeed, which shows that an error
    // from the relay client is not passed on.
    co_return std::unexpected(turn::error::Error(turn::error::Error::Kind::ErrAlreadyClosed));
  }

 private:
  std::vector<std::string>& log_;
};

struct CloseResult {
  std::expected<void, Error> first;
  std::expected<void, Error> second;
  // Starts as a value other than Closed, so the final check cannot pass unless the receiver really
  // reported a closed channel.
  runtime::Errc receiver_saw = runtime::Errc::Empty;
};

// Takes the pointer by value, so the coroutine frame keeps the candidate alive across each
// suspension.
boost::asio::awaitable<CloseResult> start_and_close_twice(std::shared_ptr<Candidate> c) {
  // Moving the only sender into the candidate's closed channel is what makes it closable; a
  // candidate without one answers ErrClosed.
  auto [tx, rx] = runtime::broadcast<std::monostate>(1);
  {
    // The inner scope releases the lock before close() is called, since close() works on the same
    // channel.
    auto guard = co_await c->get_closed_ch()->lock();
    (*guard)->emplace(std::move(tx));
  }
  CloseResult out{co_await c->close(), VoidResult{}};
  out.second = co_await c->close();
  // Runs after both closes, when the sender has been dropped, so it returns at once with Closed
  // instead of waiting for a message.
  auto v = co_await rx.recv();
  // A received message is recorded as Empty, which makes the check for Closed fail if close() sent
  // something instead of dropping the sender.
  out.receiver_saw = v ? runtime::Errc::Empty : v.error().reason;
  co_return out;
}

boost::asio::awaitable<std::expected<void, Error>> close_once(std::shared_ptr<Candidate> c) {
  co_return co_await c->close();
}

TEST(Candidate, ClosesOnceInOrderAndIgnoresLowerErrors) {
  runtime::Runtime rt;
  // A new host has an empty closed channel, so even its first close reports ErrClosed.
  EXPECT_EQ(*rt.block_on(close_once(host("192.0.2.1", 1))),
            CLOSED);

  std::vector<std::string> log;
  CandidateBaseConfig base;
  base.network = "udp";
  base.address = "198.51.100.4";
  base.port = 60001;
  // Port 0 lets the system choose a free port, so parallel test runs do not collide.
  base.conn = *runtime::UdpConn::bind(rt.executor(), {make_address("127.0.0.1"), 0});
  auto relay = *candidate_relay::CandidateRelayConfig{std::move(base), "127.0.0.1", 1,
                                                      std::make_shared<RecordingRelayClient>(log)}
                    .new_candidate_relay();
  auto r = rt.block_on(start_and_close_twice(relay));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first);
  EXPECT_EQ(r->second, CLOSED);
  EXPECT_EQ(r->receiver_saw, runtime::Errc::Closed);
  // Exactly one entry of each kind also shows that the second close did not reach the relay client
  // again.
  EXPECT_EQ(log, (std::vector<std::string>{"cancel", "close"}));
  // The connection was closed between the two.
  auto again = rt.block_on(relay->get_conn()->close());
  // The outer result only says that the coroutine ran. The inner one must be an error, because the
  // candidate had already closed this connection.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

boost::asio::awaitable<std::expected<std::size_t, Error>> write(std::shared_ptr<Candidate> from,
                                                               std::shared_ptr<Candidate> to) {
  // Lives in the coroutine frame, so the span handed to write_to stays valid while the send is
  // suspended.
  const std::array<std::uint8_t, 3> bytes{1, 2, 3};
  co_return co_await from->write_to(bytes, *to);
}

boost::asio::awaitable<std::size_t> receive(std::shared_ptr<runtime::UdpConn> conn) {
  std::array<std::uint8_t, 16> buf{};
  auto r = co_await conn->recv(buf);
  // A failed receive becomes 0, which cannot be mistaken for the 3 bytes expected.
  co_return r ? *r : 0;
}

TEST(Candidate, WriteToSendsToTheDestinationsAddress) {
  runtime::Runtime rt;
  const auto loopback = make_address("127.0.0.1");
  auto sink = *runtime::UdpConn::bind(rt.executor(), {loopback, 0});
  // The sink's port is known only after binding, so it is written into the remote candidate's
  // line; write_to then takes its target from that candidate.
  auto remote = parse(fmt::format("1 1 udp 1 127.0.0.1 {} typ host", sink->local_addr()->port));

  auto without_conn = host("192.0.2.1", 1);
  EXPECT_EQ(without_conn->last_sent(), std::chrono::system_clock::time_point{});
  // Without a connection the write succeeds with 0 bytes, and the time of last sending still moves
  // on from the epoch.
  EXPECT_EQ(*rt.block_on(write(without_conn, remote)), SizeResult(0));
  EXPECT_GT(without_conn->last_sent(), std::chrono::system_clock::time_point{});

  CandidateBaseConfig base;
  base.network = "udp";
  base.address = "127.0.0.1";
  // The candidate's own port stays 0, which does no harm here: the datagram leaves through this
  // socket, and only the destination's address matters.
  base.conn = *runtime::UdpConn::bind(rt.executor(), {loopback, 0});
  auto local = *candidate_host::CandidateHostConfig{std::move(base)}.new_candidate_host();
  EXPECT_EQ(*rt.block_on(write(local, remote)), SizeResult(3));
  // The datagram waits in the sink's socket buffer, so receiving can start after the send has
  // finished.
  EXPECT_EQ(rt.block_on(receive(sink)), 3u);

  // A failed send is a Util error and does not count as sent.
  auto closed = rt.block_on(local->get_conn()->close());
  ASSERT_TRUE(closed && *closed);
  // Taken after the successful send and before the failing one, so any update made on the error
  // path would change it.
  const auto before = local->last_sent();
  auto failed = rt.block_on(write(local, remote));
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().kind(), Error::Kind::Util);
  EXPECT_EQ(failed->error().display(), "connection closed");
  EXPECT_EQ(local->last_sent(), before);
}

}  // namespace
}  // namespace tavrin::ice::candidate::candidate_base
