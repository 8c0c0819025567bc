/*
 * Maps local addresses to the external ones that stand for them behind a 1:1 NAT. new_mapper
 * parses the configured texts into one mapping per address family, and a lookup picks the mapping
 * by the family of the local address. Within a family, a sole address and a table exclude each
 * other, whichever comes first in the list. The first bad text ends the build with an error, and
 * no partial mapper is returned.
 */
#include "ice/external_ip_mapper/external_ip_mapper.h"

namespace tavrin::ice::external_ip_mapper {

namespace {
using error::Error;
using candidate::CandidateType;

// Uses the error_code overload, so malformed text gives nullopt and not an exception.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip;
}

std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find('/');
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}
}  // namespace

std::expected<void, Error> IpMapping::add_ip_mapping(const boost::asio::ip::address& local,
                                                     const boost::asio::ip::address& external) {
  if (ip_sole) return std::unexpected(Error::Kind::ErrInvalidNat1to1IpMapping);
  // emplace leaves an existing entry alone, so a repeated local address is an error and does not
  // replace the first. The key is the parsed address printed again, so different spellings of one
  // IPv6 address meet in one entry.
  if (!ip_map.emplace(local.to_string(), external).second) {
    return std::unexpected(Error::Kind::ErrInvalidNat1to1IpMapping);
  }
  return {};
}

std::expected<boost::asio::ip::address, Error> IpMapping::find_external_ip(const boost::asio::ip::address& local) const {
  if (ip_sole) return *ip_sole;
  const auto it = ip_map.find(local.to_string());
  if (it == ip_map.end()) return std::unexpected(Error::Kind::ErrExternalMappedIpNotFound);
  return it->second;
}

std::expected<std::optional<ExternalIpMapper>, Error> ExternalIpMapper::new_mapper(CandidateType candidate_type,
                                                                                   const std::vector<std::string>& ips) {
  // Checked before the type, so an empty list succeeds with no mapper even for an unsupported
  // candidate type.
  if (ips.empty()) return std::optional<ExternalIpMapper>{};
  if (candidate_type == CandidateType::Unspecified) {
    candidate_type = CandidateType::Host;
  } else if (candidate_type != CandidateType::Host && candidate_type != CandidateType::ServerReflexive) {
    return std::unexpected(Error::Kind::ErrUnsupportedNat1to1IpCandidateType);
  }
  ExternalIpMapper m;
  m.candidate_type_ = candidate_type;
  for (const auto& text : ips) {
    const auto parts = split_slash(text);
    if (parts.size() > 2) return std::unexpected(Error::Kind::ErrInvalidNat1to1IpMapping);
    const auto external = parse_ip(parts[0]);
    if (!external) return std::unexpected(Error::Kind::ErrInvalidNat1to1IpMapping);
    IpMapping& mapping = external->is_v4() ? m.ipv4_mapping_ : m.ipv6_mapping_;
    if (parts.size() == 1) {
      // The counterpart of the ip_sole test in add_ip_mapping; both are needed to catch the mix in
      // either order.
      if (mapping.ip_sole || !mapping.ip_map.empty()) return std::unexpected(Error::Kind::ErrInvalidNat1to1IpMapping);
      mapping.ip_sole = *external;
      continue;
    }
    const auto local = parse_ip(parts[1]);
    // An empty local part fails to parse and ends here too. Mixed families are refused because a
    // lookup searches just the mapping of the local address's own family.
    if (!local || local->is_v4() != external->is_v4()) return std::unexpected(Error::Kind::ErrInvalidNat1to1IpMapping);
    if (auto r = mapping.add_ip_mapping(*local, *external); !r) return std::unexpected(r.error());
  }
  return std::optional<ExternalIpMapper>(std::move(m));
}

std::expected<boost::asio::ip::address, Error> ExternalIpMapper::find_external_ip(std::string_view local_ip) const {
  const auto ip = parse_ip(local_ip);
  if (!ip) return std::unexpected(Error::Kind::ErrInvalidNat1to1IpMapping);
  return (ip->is_v4() ? ipv4_mapping_ : ipv6_mapping_).find_external_ip(*ip);
}

}  // namespace tavrin::ice::external_ip_mapper
