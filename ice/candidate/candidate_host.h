#pragma once

#include "ice/candidate/candidate_base.h"

namespace tavrin::ice::candidate::candidate_host {

struct CandidateHostConfig {
  candidate_base::CandidateBaseConfig base_config;
  tcp_type::TcpType tcp_type = tcp_type::TcpType::Unspecified;

  // Type Host. An address ending in ".local" (exactly) is a multicast-DNS name: the candidate has
  // no IP (0.0.0.0 port 0, network type Udp4) until set_ip. Any other address must be an IP
  // literal (ParseIp), and the network name must say udp or tcp (ErrDetermineNetworkType).
  std::expected<std::shared_ptr<candidate_base::CandidateBase>, error::Error> new_candidate_host() &&;
};

}  // namespace tavrin::ice::candidate::candidate_host
