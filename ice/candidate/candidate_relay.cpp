/*
 * Builds a relay candidate through the shared function for candidates with a related address,
 * handing over the config's relay client along with its base and address.
 */
#include "ice/candidate/candidate_relay.h"

namespace tavrin::ice::candidate::candidate_relay {

std::expected<std::shared_ptr<candidate_base::CandidateBase>, error::Error> CandidateRelayConfig::new_candidate_relay() && {
  return candidate_base::new_related_candidate(CandidateType::Relay, std::move(base_config), std::move(rel_addr),
                                               rel_port, std::move(relay_client));
}

}  // namespace tavrin::ice::candidate::candidate_relay
