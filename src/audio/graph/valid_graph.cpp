/*
 * Formats a socket address as text, with brackets around IPv6 so that its own colons stay apart
 * from the port's.
 */
#include "audio/graph/valid_graph.h"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace tavrin::audio::graph {

std::string SocketAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  const int af = family == Family::V4 ? AF_INET : AF_INET6;
  // A failed conversion gives an empty string, without the port.
  if (inet_ntop(af, address.data(), buffer, sizeof buffer) == nullptr) return {};
  return family == Family::V4 ? fmt::format("{}:{}", buffer, port) : fmt::format("[{}]:{}", buffer, port);
}

}  // namespace tavrin::audio::graph
