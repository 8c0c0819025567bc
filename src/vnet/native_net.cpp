/*
 * Implements the Net interface on the operating system's own network calls. Interface listing and
 * name lookup share address_of, which turns the system's socket addresses into Boost.Asio ones.
 * resolve answers literal addresses directly and sends names to a blocking worker, because
 * getaddrinfo would otherwise stall the event loop.
 */
#include "vnet/native_net.h"

#include "runtime/runtime.h"
#include "runtime/udp_conn.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>

namespace tavrin::vnet {

namespace {
namespace ip = boost::asio::ip;
using runtime::ConnError;
using runtime::ConnResult;
using runtime::IoErrorKind;
using runtime::SocketAddr;

std::uint8_t prefix_of(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    sockaddr_in m{};
    std::memcpy(&m, mask, sizeof m);
    bits = std::popcount(m.sin_addr.s_addr);
  } else if (mask->sa_family == AF_INET6) {
    sockaddr_in6 m{};
    std::memcpy(&m, mask, sizeof m);
    for (unsigned char b : m.sin6_addr.s6_addr) bits += std::popcount(b);
  }
  return static_cast<std::uint8_t>(bits);
}

// Copies into a typed struct with memcpy instead of casting the pointer, which avoids alignment
// and aliasing trouble. Null and families other than IPv4 and IPv6 give nullopt, which callers
// treat as an entry to skip.
std::optional<ip::address> address_of(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in a{};
    std::memcpy(&a, sa, sizeof a);
    return ip::address_v4(ntohl(a.sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 a{};
    std::memcpy(&a, sa, sizeof a);
    ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), a.sin6_addr.s6_addr, bytes.size());
    // The scope id is kept because a link-local IPv6 address is ambiguous without its interface.
    return ip::address_v6(bytes, a.sin6_scope_id);
  }
  return std::nullopt;
}

ConnResult<SocketAddr> lookup(const std::string& host, std::uint16_t port, bool ipv4) {
  addrinfo hints{};
  hints.ai_family = ipv4 ? AF_INET : AF_INET6;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return std::unexpected(ConnError::io(IoErrorKind::NotFound, ::gai_strerror(rc)));
  std::optional<ip::address> found;
  // Takes the first usable address in the resolver's order. found is a copy, so the list can be
  // freed before it is read.
  for (addrinfo* p = res; p != nullptr && !found; p = p->ai_next) found = address_of(p->ai_addr);
  ::freeaddrinfo(res);
  if (!found) return std::unexpected(ConnError::io(IoErrorKind::NotFound, "no address of the requested family"));
  return SocketAddr{*found, port};
}
}  // namespace

ConnResult<std::vector<Interface>> NativeNet::interfaces() const {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::unexpected(ConnError(runtime::IoError::from(std::error_code(errno, std::system_category()))));
  }
  std::vector<Interface> out;
  std::map<std::string, std::size_t> index;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if ((p->ifa_flags & IFF_UP) == 0) continue;
    // out.size() is read before the push below, so it is the index the new element will get. For a
    // known name, emplace leaves the stored index alone.
    auto [it, fresh] = index.emplace(p->ifa_name, out.size());
    if (fresh) out.push_back(Interface{p->ifa_name, {}});
    // An interface that is up but has no IP address stays in the result with an empty list.
    if (auto a = address_of(p->ifa_addr)) out[it->second].addrs.push_back({*a, prefix_of(p->ifa_netmask)});
  }
  ::freeifaddrs(list);
  return out;
}

ConnResult<std::shared_ptr<runtime::PacketConn>> NativeNet::bind_udp(SocketAddr local) {
  auto conn = runtime::UdpConn::bind(executor_, local);
  if (!conn) return std::unexpected(conn.error());
  return std::shared_ptr<runtime::PacketConn>(std::move(*conn));
}

boost::asio::awaitable<ConnResult<SocketAddr>> NativeNet::resolve(std::string host_port, bool ipv4) {
  std::string host;
  std::uint16_t port = 0;
  if (!split_host_port(host_port, host, port)) {
    co_return std::unexpected(ConnError::io(IoErrorKind::InvalidInput, "invalid socket address"));
  }
  boost::system::error_code ec;
  const auto literal = ip::make_address(host, ec);
  if (!ec) {
    // A literal of the wrong family fails here without asking the resolver.
    if (literal.is_v4() != ipv4) {
      co_return std::unexpected(ConnError::io(IoErrorKind::NotFound, "no address of the requested family"));
    }
    co_return SocketAddr{literal, port};
  }
  auto* rt = runtime::Runtime::current();
  // The lambda captures copies because it runs on another thread. Two results come back nested:
  // the outer one tells whether the task ran, the inner one is lookup's own answer.
  auto r = co_await rt->spawn_blocking([host, port, ipv4] { return lookup(host, port, ipv4); });
  if (!r) co_return std::unexpected(ConnError::other(r.error().display()));
  co_return std::move(*r);
}

}  // namespace tavrin::vnet
