#pragma once

// Routines the agent's gathering and checks share: the local addresses to gather on, binding a
// UDP socket inside a port range, one STUN Binding transaction, and the two checks of inbound
// STUN messages.

#include "ice/error.h"
#include "ice/network_type.h"
#include "stun/message.h"
#include "vnet/net.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <span>

namespace tavrin::ice::util {

// IPv4 addresses other than 127/8 when an IPv4 network type is asked for, IPv6 other than ::1
// when an IPv6 one is; interfaces and addresses the filters refuse are left out.
std::set<boost::asio::ip::address> local_interfaces(
    const vnet::Net& net, const std::shared_ptr<std::function<bool(const std::string&)>>& interface_filter,
    const std::shared_ptr<std::function<bool(const boost::asio::ip::address&)>>& ip_filter,
    const std::vector<network_type::NetworkType>& network_types);

// Both bounds 0, or a local address with a port: exactly that address (its error as Util).
// Otherwise every port of the range once, from a random start, wrapping; ErrPort when none binds
// or the range is upside down.
std::expected<std::shared_ptr<runtime::PacketConn>, error::Error> listen_udp_in_port_range(
    vnet::Net& net, std::uint16_t port_max, std::uint16_t port_min, runtime::SocketAddr laddr);

// One header-only Binding request, sent once; the reply within `limit` (zero: no limit).
boost::asio::awaitable<std::expected<stun::Message, error::Error>> stun_request(
    std::shared_ptr<runtime::PacketConn> conn, runtime::SocketAddr server, std::chrono::nanoseconds limit);

// USERNAME equal to `expected`: Stun when missing, Other "ErrMismatchUsername expected({}) actual({})".
std::expected<void, error::Error> assert_inbound_username(const stun::Message& m, std::string_view expected);
// MESSAGE-INTEGRITY under the short-term key `key`.
std::expected<void, error::Error> assert_inbound_message_integrity(const stun::Message& m, std::string_view key);

}  // namespace tavrin::ice::util
