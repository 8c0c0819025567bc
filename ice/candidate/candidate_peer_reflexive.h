#pragma once

#include "ice/candidate/candidate_base.h"

namespace tavrin::ice::candidate::candidate_peer_reflexive {

struct CandidatePeerReflexiveConfig {
  candidate_base::CandidateBaseConfig base_config;
  std::string rel_addr;
  std::uint16_t rel_port = 0;

  // Type PeerReflexive; the related address is always present, even when its text is empty.
  std::expected<std::shared_ptr<candidate_base::CandidateBase>, error::Error> new_candidate_peer_reflexive() &&;
};

}  // namespace tavrin::ice::candidate::candidate_peer_reflexive
