/*
 * Starts the mDNS connection for the agent's mode and makes up random ".local" host names. The
 * host name is registered with the connection only when the agent also gathers; in query-only mode
 * the list of local names stays empty.
 */
#include "ice/mdns/mdns.h"

#include "logs/log.h"
#include "openssl/openssl_error.h"

#include <array>
#include <cstdlib>

namespace tavrin::ice::mdns {

namespace {
constexpr std::string_view DEFAULT_DEST_ADDR = "224.0.0.251:5353";
}  // namespace

std::expected<std::shared_ptr<MdnsConn>, error::Error> create_multicast_dns(MulticastDnsMode mode,
                                                                           std::string_view host_name,
                                                                           std::string_view dest_addr) {
  // Success with a null pointer, so a caller has to test the pointer as well as the expected.
  if (mode == MulticastDnsMode::Disabled) return std::shared_ptr<MdnsConn>{};
  std::vector<std::string> local_names;
  if (mode == MulticastDnsMode::QueryAndGather) local_names.emplace_back(host_name);
  // The text needs a port too, as in the default; a bare IP is not a socket address.
  const auto dest = runtime::SocketAddr::parse(dest_addr.empty() ? DEFAULT_DEST_ADDR : dest_addr);
  if (!dest) return std::unexpected(error::AddrParseError{.socket = true});
  TLOG_AT(logs::Level::Info, "ice::mdns", fmt::format("mDNS is using {} as dest_addr", *dest));
  auto conn = MdnsConn::server(*dest, std::move(local_names));
  if (!conn) return std::unexpected(error::MdnsError{conn.error().text});
  return std::move(*conn);
}

std::string generate_multicast_dns_name() {
  std::array<std::uint8_t, 16> b{};
  openssl::random_bytes(b);
  // Only the high bits are fixed: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in b[8] below. The
  // other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 9562 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}.local",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace tavrin::ice::mdns
