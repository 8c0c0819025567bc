#pragma once

// The 1:1 NAT mapper: the external address that stands for a local one behind a one-to-one NAT,
// per address family either one sole external address or a table of local → external.

#include "ice/candidate/candidate.h"
#include "ice/error.h"

#include <boost/asio/ip/address.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::ice::external_ip_mapper {

struct IpMapping {
  std::optional<boost::asio::ip::address> ip_sole;
  std::map<std::string, boost::asio::ip::address> ip_map;  // the local address's text → external

  // ErrInvalidNat1to1IpMapping when a sole address is set or `local` is mapped already.
  std::expected<void, error::Error> add_ip_mapping(const boost::asio::ip::address& local,
                                                   const boost::asio::ip::address& external);
  // The sole address whatever `local` is, else the entry; ErrExternalMappedIpNotFound.
  std::expected<boost::asio::ip::address, error::Error> find_external_ip(const boost::asio::ip::address& local) const;
};

class ExternalIpMapper {
 public:
  // No texts: no mapper. Each text is "EXTERNAL" or "EXTERNAL/LOCAL" of one family.
  // Candidate types other than Unspecified (taken as Host), Host and ServerReflexive fail with
  // ErrUnsupportedNat1to1IpCandidateType; malformed texts with ErrInvalidNat1to1IpMapping.
  static std::expected<std::optional<ExternalIpMapper>, error::Error> new_mapper(
      candidate::CandidateType candidate_type, const std::vector<std::string>& ips);

  // ErrInvalidNat1to1IpMapping for a text that is no address, ErrExternalMappedIpNotFound.
  std::expected<boost::asio::ip::address, error::Error> find_external_ip(std::string_view local_ip) const;

  candidate::CandidateType candidate_type() const noexcept { return candidate_type_; }

 private:
  IpMapping ipv4_mapping_;
  IpMapping ipv6_mapping_;
  candidate::CandidateType candidate_type_ = candidate::CandidateType::Host;
};

}  // namespace tavrin::ice::external_ip_mapper
