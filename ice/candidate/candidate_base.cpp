/*
 * Implements the state and behaviour shared by the candidate kinds, and turns attribute lines into
 * candidates. Text goes through split_fields and parse_field into a config, which the factory for
 * the named type turns into an object; marshal writes the fields back in the same order.
 * Foundation and priority are computed on demand unless an override was supplied. The network type
 * and the activity times are atomics, while the resolved address sits behind a mutex, so set_ip
 * can run beside readers. close works once, and only after a sender has been placed in the closed
 * channel.
 */
#include "ice/candidate/candidate_base.h"

#include "ice/candidate/candidate_host.h"
#include "ice/candidate/candidate_peer_reflexive.h"
#include "ice/candidate/candidate_relay.h"
#include "ice/candidate/candidate_server_reflexive.h"
#include "ice/rand/rand.h"

#include <array>
#include <cctype>
#include <limits>
#include <vector>

namespace tavrin::ice::candidate::candidate_base {

using error::Error;
using network_type::NetworkType;
using tcp_type::TcpType;

namespace {

// Entry i is the remainder left by byte i after eight shift steps, which lets crc32c consume a
// whole byte per lookup. For i = 128, seven shifts bring the bit down to 1 and the eighth yields
// 0x82F63B78, so that constant is entry 128.
constexpr std::array<std::uint32_t, 256> make_crc32c_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto CRC32C_TABLE = make_crc32c_table();

std::uint64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch would turn into a huge value in the unsigned cast, so it counts
  // as 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// The inverse of now_ns. The duration cast is needed because the system clock's tick may be
// coarser than a nanosecond.
std::chrono::system_clock::time_point from_ns(std::uint64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// RFC 6544 §4.2 direction preferences.
std::uint32_t direction_preference(CandidateType type, TcpType tcp) {
  // The order depends on the type: host and relay put active first, the reflexive types put
  // simultaneous-open first. Results stay at 6 or below, so they fit in the three bits above the
  // 13 that priority() fills with 8191.
  switch (type) {
    case CandidateType::Host:
    case CandidateType::Relay:
      switch (tcp) {
        case TcpType::Active: return 6;
        case TcpType::Passive: return 4;
        case TcpType::SimultaneousOpen: return 2;
        case TcpType::Unspecified: return 0;
      }
      return 0;
    case CandidateType::ServerReflexive:
    case CandidateType::PeerReflexive:
      switch (tcp) {
        case TcpType::SimultaneousOpen: return 6;
        case TcpType::Active: return 4;
        case TcpType::Passive: return 2;
        case TcpType::Unspecified: return 0;
      }
      return 0;
    case CandidateType::Unspecified: return 0;
  }
  return 0;
}

// Unicode White_Space, as the line reader splits on it: the code point at `s[i]` and its length
// in UTF-8 bytes, or 0 when it is not white space.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  // Reads past the end give 0, which matches no continuation byte, so a sequence cut off at the
  // end of the text is not white space. The caller must pass i below s.size().
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;   // U+1680
  if (b == 0xE2 && at(1) == 0x80) {
    const auto c = at(2);
    if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Runs of white space give no empty fields: in "a  b" the second blank finds i equal to start and
// pushes nothing. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (const std::size_t n = white_space_at(s, i)) {
      if (i > start) fields.push_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      // Stepping by single bytes is enough in UTF-8, since the lead bytes tested for never occur
      // inside another character.
      ++i;
    }
  }
  if (start < s.size()) fields.push_back(s.substr(start));
  return fields;
}

// The limit handed to parse_unsigned is the maximum of T, so the narrowing cast cannot lose bits.
template <typename T>
std::expected<T, Error> parse_field(std::string_view text) {
  auto v = parse_unsigned(text, std::numeric_limits<T>::max());
  if (!v) return std::unexpected(v.error());
  return static_cast<T>(*v);
}

}  // namespace

std::uint32_t crc32c(std::string_view data) noexcept {
  // Starting from all ones makes leading zero bytes count. The final inversion undoes it for empty
  // input, whose checksum is 0.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : data) crc = CRC32C_TABLE[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Only the first three letters of the name count, in either case; the IP version comes from the
// address. "UDP4" with an IPv6 address therefore gives Udp6.
std::optional<NetworkType> determine_network_type(std::string_view network, const boost::asio::ip::address& ip) {
  if (network.size() < 3) return std::nullopt;
  std::string head(network.substr(0, 3));
  // tolower is undefined for negative values, hence the cast through unsigned char.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head == "udp") return ip.is_v4() ? NetworkType::Udp4 : NetworkType::Udp6;
  if (head == "tcp") return ip.is_v4() ? NetworkType::Tcp4 : NetworkType::Tcp6;
  return std::nullopt;
}

std::expected<std::uint64_t, turn::error::ParseIntError> parse_unsigned(std::string_view text, std::uint64_t max) {
  using Kind = turn::error::ParseIntError::Kind;
  if (text.empty()) return std::unexpected(turn::error::ParseIntError{Kind::Empty});
  // One leading plus is accepted. A lone "+" is an invalid digit rather than an empty input, and a
  // minus sign fails in the loop.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(turn::error::ParseIntError{Kind::InvalidDigit});
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(turn::error::ParseIntError{Kind::InvalidDigit});
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With max 65535 and value 6553, a next digit
    // 5 passes since 65530 / 10 is 6553, while 6 fails since 65529 / 10 is 6552. The unsigned
    // subtraction needs max to be at least 9.
    if (value > (max - digit) / 10) return std::unexpected(turn::error::ParseIntError{Kind::PosOverflow});
    value = value * 10 + digit;
  }
  return value;
}

// The closed channel starts without a sender, and close() reports ErrClosed for as long as that is
// so.
CandidateBase::CandidateBase(Parts p)
    : id_(std::move(p.id)),
      network_type_(static_cast<std::uint8_t>(p.network_type)),
      candidate_type_(p.candidate_type),
      component_(p.component),
      address_(std::move(p.address)),
      port_(p.port),
      related_address_(std::move(p.related_address)),
      tcp_type_(p.tcp_type),
      resolved_addr_(std::move(p.resolved_addr)),
      conn_(std::move(p.conn)),
      closed_ch_(std::make_shared<ClosedChannel>()),
      foundation_override_(std::move(p.foundation_override)),
      priority_override_(p.priority_override),
      network_(std::move(p.network)),
      relay_client_(std::move(p.relay_client)) {}

std::string CandidateBase::foundation() const {
  if (!foundation_override_.empty()) return foundation_override_;
  // The port and component stay out of the checksum, so candidates of equal type, address and
  // network type share a foundation. As the network type is part of it, set_ip can change the
  // computed result.
  std::string buf(candidate::to_string(candidate_type_));
  buf += address_;
  buf += network_type::to_string(network_type());
  return std::to_string(crc32c(buf));
}

std::chrono::system_clock::time_point CandidateBase::last_received() const { return from_ns(last_received_.load()); }
std::chrono::system_clock::time_point CandidateBase::last_sent() const { return from_ns(last_sent_.load()); }

std::uint32_t CandidateBase::priority() const {
  // An override of 0 means none, so a parsed line with priority 0 gets the computed value.
  if (priority_override_ != 0) return priority_override_;
  const NetworkType nt = network_type();
  std::uint32_t local_preference = 65535;
  if (nt == NetworkType::Tcp4 || nt == NetworkType::Tcp6) {
    // For an active host candidate this is 6 * 8192 + 8191 = 57343, which still fits the 16 bits
    // the formula leaves for it.
    local_preference = (direction_preference(candidate_type_, tcp_type_) << 13) + 8191;
  }
  // Unsigned 32-bit arithmetic, wrapping (RFC 8445 §5.1.2.1).
  return (preference(candidate_type_) << 24) + (local_preference << 8) + (256u - std::uint32_t{component()});
}

// unmarshal_candidate reads the first eight fields by position, so their order here and the
// indices there must change together.
std::string CandidateBase::marshal() const {
  std::string line = fmt::format("{} {} {} {} {} {} typ {}", foundation(), component(),
                                 network_type::network_short(network_type()), priority(), address_, port_,
                                 candidate::to_string(candidate_type_));
  if (tcp_type_ != TcpType::Unspecified) line += fmt::format(" tcptype {}", tcp_type::to_string(tcp_type_));
  if (related_address_) line += fmt::format(" raddr {} rport {}", related_address_->address, related_address_->port);
  return line;
}

// Returns a copy made under the lock, so the caller never sees an address half replaced by set_ip.
runtime::SocketAddr CandidateBase::addr() const {
  std::lock_guard lock(resolved_mutex_);
  return resolved_addr_;
}

boost::asio::awaitable<std::expected<void, Error>> CandidateBase::close() {
  {
    auto guard = co_await closed_ch_->lock();
    if (!guard) co_return std::unexpected(Error::other("candidate close aborted"));
    // An empty slot means closed already or never started. Checking and emptying it under one lock
    // lets just one of several concurrent callers go on.
    if (!**guard) co_return std::unexpected(Error::Kind::ErrClosed);
    // Dropping the sender is what every receiver of the closed notification waits for.
    (*guard)->reset();
  }
  // The lock is released by now, so nobody waits on it during these calls. The relay client is
  // cancelled before the connection closes and closed after it. Failures of the two closes are
  // dropped, and since the sender is gone, a later call cannot repeat them.
  if (relay_client_) co_await relay_client_->cancel();
  if (conn_) (void)co_await conn_->close();
  if (relay_client_) (void)co_await relay_client_->close();
  co_return std::expected<void, Error>{};
}

void CandidateBase::seen(bool outbound) { (outbound ? last_sent_ : last_received_).exchange(now_ns()); }

boost::asio::awaitable<std::expected<std::size_t, Error>> CandidateBase::write_to(std::span<const std::uint8_t> bytes,
                                                                                  const Candidate& destination) {
  std::size_t n = 0;
  if (conn_) {
    // The copy lives in the coroutine frame, so destination is not needed once the send has begun.
    // The bytes are only a view, and their buffer must last until the send completes.
    const runtime::SocketAddr to = destination.addr();
    auto sent = co_await conn_->send_to(bytes, to);
    if (!sent) co_return std::unexpected(Error(std::move(sent.error())));
    n = *sent;
  }
  seen(true);
  co_return n;
}

// Addresses are compared as text, so two spellings of one IP differ. Id, component, priority,
// foundation and the resolved address play no part.
bool CandidateBase::equal(const Candidate& other) const {
  return network_type() == other.network_type() && candidate_type_ == other.candidate_type() &&
         address_ == other.address() && port_ == other.port() && tcp_type_ == other.tcp_type() &&
         related_address_ == other.related_address();
}

std::expected<void, Error> CandidateBase::set_ip(const boost::asio::ip::address& ip) {
  // Fails before anything is stored, so an unusable network name leaves the candidate as it was.
  // On success address_ keeps its text, and marshal goes on printing that rather than the new IP.
  const auto nt = determine_network_type(network_, ip);
  if (!nt) return std::unexpected(Error::Kind::ErrDetermineNetworkType);
  network_type_.store(static_cast<std::uint8_t>(*nt));
  std::lock_guard lock(resolved_mutex_);
  resolved_addr_ = {ip, port_};
  return {};
}

std::string CandidateBase::to_string() const {
  if (related_address_) {
    return fmt::format("{} {} {}:{}{}", network_type::to_string(network_type()), candidate::to_string(candidate_type_),
                       address_, port_, related_address_->to_string());
  }
  return fmt::format("{} {} {}:{}", network_type::to_string(network_type()), candidate::to_string(candidate_type_),
                     address_, port_);
}

std::expected<std::shared_ptr<CandidateBase>, Error> new_related_candidate(CandidateType type,
                                                                           CandidateBaseConfig config,
                                                                           std::string rel_addr, std::uint16_t rel_port,
                                                                           std::shared_ptr<RelayClient> relay_client) {
  // The address must be a literal IP, as make_address does no name lookup. It is parsed, and the
  // network type derived, before the strings are moved out of config below.
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(config.address, ec);
  if (ec) return std::unexpected(Error::Kind::ErrAddressParseFailed);
  const auto nt = determine_network_type(config.network, ip);
  if (!nt) return std::unexpected(Error::Kind::ErrDetermineNetworkType);
  CandidateBase::Parts p;
  p.id = config.candidate_id.empty() ? rand::generate_cand_id() : std::move(config.candidate_id);
  p.candidate_type = type;
  p.network_type = *nt;
  p.component = config.component;
  p.address = std::move(config.address);
  p.port = config.port;
  p.resolved_addr = {ip, config.port};
  p.priority_override = config.priority;
  p.foundation_override = std::move(config.foundation);
  p.conn = std::move(config.conn);
  p.related_address = CandidateRelatedAddress{std::move(rel_addr), rel_port};
  p.relay_client = std::move(relay_client);
  return std::make_shared<CandidateBase>(std::move(p));
}

std::expected<std::shared_ptr<CandidateBase>, Error> unmarshal_candidate(std::string_view raw) {
  const auto f = split_fields(raw);
  // The fixed fields are foundation, component, transport, priority, address, port, a keyword and
  // the type, at indices 0 to 7.
  if (f.size() < 8) return std::unexpected(Error::other(fmt::format("{} ({})", "ErrAttributeTooShortIceCandidate", f.size())));

  const auto component = parse_field<std::uint16_t>(f[1]);
  if (!component) return std::unexpected(component.error());
  const auto priority = parse_field<std::uint32_t>(f[3]);
  if (!priority) return std::unexpected(priority.error());
  const auto port = parse_field<std::uint16_t>(f[5]);
  if (!port) return std::unexpected(port.error());
  const std::string_view type = f[7];

  // Field 9 alone decides on one extension; fields after it are ignored.
  std::string rel_addr;
  std::uint16_t rel_port = 0;
  TcpType tcp = TcpType::Unspecified;
  if (f.size() > 8) {
    if (f[8] == "raddr") {
      // The address is at index 9 and the port at 11, so twelve fields are the least that can be
      // read.
      if (f.size() < 12) return std::unexpected(Error::other(fmt::format("{}: incorrect length", "ErrParseRelatedAddr")));
      // Taken as it stands, like the address of a host candidate's name: it only describes the
      // candidate and is written back unchanged.
      rel_addr = std::string(f[9]);
      const auto rp = parse_field<std::uint16_t>(f[11]);
      if (!rp) return std::unexpected(rp.error());
      rel_port = *rp;
    } else if (f[8] == "tcptype") {
      if (f.size() < 10) return std::unexpected(Error::other(fmt::format("{}: incorrect length", "ErrParseType")));
      tcp = tcp_type::from_text(f[9]);
    }
  }

  CandidateBaseConfig base;
  base.network = std::string(f[2]);
  base.address = std::string(f[4]);
  base.port = *port;
  base.component = *component;
  base.priority = *priority;
  // Foundation and priority go in as overrides, so the candidate reports the values from the line
  // instead of computing its own.
  base.foundation = std::string(f[0]);

  // The match is exact and case-sensitive. The TCP type goes only to the host factory, the related
  // address and port only to the other three.
  if (type == "host") {
    return candidate_host::CandidateHostConfig{std::move(base), tcp}.new_candidate_host();
  }
  if (type == "srflx") {
    return candidate_server_reflexive::CandidateServerReflexiveConfig{std::move(base), std::move(rel_addr), rel_port}
        .new_candidate_server_reflexive();
  }
  if (type == "prflx") {
    return candidate_peer_reflexive::CandidatePeerReflexiveConfig{std::move(base), std::move(rel_addr), rel_port}
        .new_candidate_peer_reflexive();
  }
  if (type == "relay") {
    // A parsed relay candidate comes with no TURN client to cancel or close, hence the null
    // pointer.
    return candidate_relay::CandidateRelayConfig{std::move(base), std::move(rel_addr), rel_port, nullptr}
        .new_candidate_relay();
  }
  return std::unexpected(Error::other(fmt::format("{} ({})", "ErrUnknownCandidateType", type)));
}

}  // namespace tavrin::ice::candidate::candidate_base
