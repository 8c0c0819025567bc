#pragma once

#include "ice/candidate/candidate_base.h"

namespace tavrin::ice::candidate::candidate_relay {

struct CandidateRelayConfig {
  candidate_base::CandidateBaseConfig base_config;
  std::string rel_addr;
  std::uint16_t rel_port = 0;
  // The TURN client that allocated the relay; closing the candidate cancels and closes it.
  std::shared_ptr<RelayClient> relay_client;

  // Type Relay; the related address is always present, even when its text is empty.
  std::expected<std::shared_ptr<candidate_base::CandidateBase>, error::Error> new_candidate_relay() &&;
};

}  // namespace tavrin::ice::candidate::candidate_relay
