#pragma once

#include "ice/candidate/candidate_base.h"

namespace tavrin::ice::candidate::candidate_server_reflexive {

struct CandidateServerReflexiveConfig {
  candidate_base::CandidateBaseConfig base_config;
  std::string rel_addr;
  std::uint16_t rel_port = 0;

  // Type ServerReflexive; the related address is always present, even when its text is empty.
  std::expected<std::shared_ptr<candidate_base::CandidateBase>, error::Error> new_candidate_server_reflexive() &&;
};

}  // namespace tavrin::ice::candidate::candidate_server_reflexive
