/*
 * Finds local addresses, binds UDP sockets, runs one STUN Binding exchange and checks inbound
 * messages. The functions do not call one another and share no state apart from a random generator
 * kept per thread. Failures come back as Error values, except in local_interfaces, which returns
 * an empty set when the interfaces cannot be listed.
 */
#include "ice/util/util.h"

#include "logs/log.h"
#include "runtime/race.h"
#include "stun/integrity.h"
#include "stun/text_attribute.h"

#include <random>

namespace tavrin::ice::util {

namespace {
using error::Error;
using network_type::NetworkType;

// One generator per thread, seeded on first use, needs no lock. mt19937 is predictable, so the
// number suits a starting port and not a secret.
std::uint16_t thread_random_u16() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 65535)(rng));
}
}  // namespace

std::set<boost::asio::ip::address> local_interfaces(
    const vnet::Net& net, const std::shared_ptr<std::function<bool(const std::string&)>>& interface_filter,
    const std::shared_ptr<std::function<bool(const boost::asio::ip::address&)>>& ip_filter,
    const std::vector<NetworkType>& network_types) {
  std::set<boost::asio::ip::address> out;
  bool ipv4 = false;
  bool ipv6 = false;
  for (auto t : network_types) {
    if (t == NetworkType::Udp4 || t == NetworkType::Tcp4) ipv4 = true;
    if (t == NetworkType::Udp6 || t == NetworkType::Tcp6) ipv6 = true;
  }
  auto ifaces = net.interfaces();
  if (!ifaces) return out;
  for (const auto& iface : *ifaces) {
    // A null pointer and an empty function both mean no filter; calling an empty std::function
    // would throw.
    if (interface_filter && *interface_filter && !(*interface_filter)(iface.name)) continue;
    for (const auto& a : iface.addrs) {
      bool take = false;
      if (a.ip.is_v4()) take = ipv4 && a.ip.to_v4().to_bytes()[0] != 127;
      else take = ipv6 && !a.ip.is_loopback();
      // Runs last, so the filter is asked only about addresses of a wanted family that are not
      // loopback.
      if (take && ip_filter && *ip_filter && !(*ip_filter)(a.ip)) take = false;
      if (take) out.insert(a.ip);
    }
  }
  return out;
}

// port_max comes before port_min and both have the same type, so swapped arguments compile: 5000
// and 6000 in that order give ErrPort.
std::expected<std::shared_ptr<runtime::PacketConn>, Error> listen_udp_in_port_range(vnet::Net& net,
                                                                                    std::uint16_t port_max,
                                                                                    std::uint16_t port_min,
                                                                                    runtime::SocketAddr laddr) {
  if ((port_max == 0 && port_min == 0) || laddr.port != 0) {
    auto c = net.bind_udp(laddr);
    if (!c) return std::unexpected(Error(c.error()));
    return std::move(*c);
  }
  // A single 0 bound is open: the range then starts at 1 or ends at 65535.
  const std::uint32_t lo = port_min == 0 ? 1 : port_min;
  const std::uint32_t hi = port_max == 0 ? 65535 : port_max;
  if (lo > hi) return std::unexpected(Error::Kind::ErrPort);
  const std::uint32_t size = hi - lo + 1;
  // With ports 5000 to 5002 size is 3; a random 7 gives 5000 + 7 % 3 = 5001, and the loop then
  // tries 5002 and 5000.
  std::uint32_t port = lo + thread_random_u16() % size;
  for (std::uint32_t i = 0; i < size; ++i) {
    runtime::SocketAddr at{laddr.ip, static_cast<std::uint16_t>(port)};
    auto c = net.bind_udp(at);
    if (c) return std::move(*c);
    // When no port binds, the caller gets a plain ErrPort, so the separate bind errors appear only
    // in this log.
    TLOG_AT(logs::Level::Debug, "ice::util", fmt::format("failed to listen {}: {}", at, c.error()));
    port = port == hi ? lo : port + 1;
  }
  return std::unexpected(Error::Kind::ErrPort);
}

// conn is taken by value so that the coroutine frame keeps the socket alive while it is suspended.
boost::asio::awaitable<std::expected<stun::Message, Error>> stun_request(std::shared_ptr<runtime::PacketConn> conn,
                                                                        runtime::SocketAddr server,
                                                                        std::chrono::nanoseconds limit) {
  auto req = stun::Message::build(stun::TransactionIdSetter::random(), stun::BINDING_REQUEST);
  if (!req) co_return std::unexpected(Error(req.error()));
  auto sent = co_await conn->send_to(req->raw(), server);
  if (!sent) co_return std::unexpected(Error(sent.error()));
  std::vector<std::uint8_t> buf(1280);
  runtime::ConnResult<std::pair<std::size_t, runtime::SocketAddr>> got =
      std::unexpected(runtime::ConnError::other("no reply"));
  if (limit.count() == 0) {
    got = co_await conn->recv_from(buf);
    if (!got) co_return std::unexpected(Error(got.error()));
  } else {
    auto r = co_await runtime::with_timeout(limit, conn->recv_from(buf));
    if (!r) co_return std::unexpected(Error::other(std::string(runtime::to_string(r.error()))));
    got = std::move(*r);
    if (!got) co_return std::unexpected(Error::other(got.error().display()));
  }
  auto res = stun::Message::decode(std::span(buf.data(), got->first));
  if (!res) co_return std::unexpected(Error(res.error()));
  // Only the first datagram is looked at: one with another ID ends the call and is not skipped.
  // The message class is not tested, so an error response with the right ID is returned as a
  // value.
  if (res->transaction_id() != req->transaction_id()) {
    co_return std::unexpected(Error::other("transaction ID mismatch"));
  }
  co_return std::move(*res);
}

std::expected<void, Error> assert_inbound_username(const stun::Message& m, std::string_view expected) {
  stun::Username u;
  if (auto r = u.get_from(m); !r) return std::unexpected(Error(r.error()));
  if (u.text != expected) {
    return std::unexpected(Error::other(fmt::format("{} expected({}) actual({})", "ErrMismatchUsername", expected, u.text)));
  }
  return {};
}

std::expected<void, Error> assert_inbound_message_integrity(const stun::Message& m, std::string_view key) {
  // A short-term key is the password itself, with no username or realm mixed in.
  if (auto r = stun::MessageIntegrity::short_term(key).check(m); !r) return std::unexpected(Error(r.error()));
  return {};
}

}  // namespace tavrin::ice::util
