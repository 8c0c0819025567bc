/*
 * Builds a server-reflexive candidate by moving the config's base and related address into the
 * shared constructor function; the last argument is null because there is no relay client.
 */
#include "ice/candidate/candidate_server_reflexive.h"

namespace tavrin::ice::candidate::candidate_server_reflexive {

std::expected<std::shared_ptr<candidate_base::CandidateBase>, error::Error> CandidateServerReflexiveConfig::new_candidate_server_reflexive() && {
  return candidate_base::new_related_candidate(CandidateType::ServerReflexive, std::move(base_config), std::move(rel_addr),
                                               rel_port, nullptr);
}

}  // namespace tavrin::ice::candidate::candidate_server_reflexive
