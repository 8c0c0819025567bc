#pragma once

// Multicast DNS for ".local" host candidates (RFC 6762): the agent's mode, its generated host
// name, and the connection that answers for local names and asks for remote ones.

#include "ice/error.h"
#include "ice/mdns/mdns_conn.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::ice::mdns {

enum class MulticastDnsMode : std::uint8_t { Disabled = 0, QueryOnly = 1, QueryAndGather = 2 };

// Disabled: no connection, nothing else looked at. Otherwise the destination ("224.0.0.251:5353"
// when empty) must be a socket address (ParseIp), and a connection that cannot start is Mdns.
std::expected<std::shared_ptr<MdnsConn>, error::Error> create_multicast_dns(MulticastDnsMode mode,
                                                                           std::string_view host_name,
                                                                           std::string_view dest_addr);

// A random version-4 UUID in lower-case hyphenated form and ".local": 42 characters.
std::string generate_multicast_dns_name();

}  // namespace tavrin::ice::mdns
