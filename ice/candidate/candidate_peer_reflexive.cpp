/*
 * Builds a peer-reflexive candidate by moving the config's base and related address into the
 * shared constructor function, with a null relay client since no relay is involved.
 */
#include "ice/candidate/candidate_peer_reflexive.h"

namespace tavrin::ice::candidate::candidate_peer_reflexive {

std::expected<std::shared_ptr<candidate_base::CandidateBase>, error::Error> CandidatePeerReflexiveConfig::new_candidate_peer_reflexive() && {
  return candidate_base::new_related_candidate(CandidateType::PeerReflexive, std::move(base_config), std::move(rel_addr),
                                               rel_port, nullptr);
}

}  // namespace tavrin::ice::candidate::candidate_peer_reflexive
