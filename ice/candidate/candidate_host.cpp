/*
 * Builds a host candidate out of a config that is spent by the call. A ".local" name yields a
 * candidate at once, without an IP; any other address has to parse as an IP literal, which set_ip
 * then applies before the candidate is handed out.
 */
#include "ice/candidate/candidate_host.h"

#include "ice/rand/rand.h"

namespace tavrin::ice::candidate::candidate_host {

std::expected<std::shared_ptr<candidate_base::CandidateBase>, error::Error> CandidateHostConfig::new_candidate_host() && {
  auto& c = base_config;
  candidate_base::CandidateBase::Parts p;
  p.id = c.candidate_id.empty() ? rand::generate_cand_id() : std::move(c.candidate_id);
  p.candidate_type = CandidateType::Host;
  p.network_type = network_type::NetworkType::Udp4;
  p.component = c.component;
  // Copied, not moved like the strings around it, because c.address is read again below.
  p.address = c.address;
  p.port = c.port;
  p.priority_override = c.priority;
  p.foundation_override = std::move(c.foundation);
  p.network = std::move(c.network);
  p.conn = std::move(c.conn);
  p.tcp_type = tcp_type;

  const std::string_view address = c.address;
  // The length test comes first: for a shorter text size() - 6 would wrap around and substr would
  // throw.
  if (address.size() >= 6 && address.substr(address.size() - 6) == ".local") {
    return std::make_shared<candidate_base::CandidateBase>(std::move(p));
  }
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(c.address, ec);
  if (ec) return std::unexpected(error::AddrParseError{});
  auto candidate = std::make_shared<candidate_base::CandidateBase>(std::move(p));
  if (auto r = candidate->set_ip(ip); !r) return std::unexpected(r.error());
  return candidate;
}

}  // namespace tavrin::ice::candidate::candidate_host
