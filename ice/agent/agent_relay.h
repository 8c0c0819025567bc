#pragma once

// The relay task of gathering, one per turn:/turns: URL: a TURN client on a UDP socket of the
// agent's network or on a TURN stream connection, one allocation, and a relay candidate
// (network "udp4") registered with the agent.

#include "ice/agent/agent_internal.h"
#include "ice/url/url.h"
#include "vnet/net.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace tavrin::ice::agent {

boost::asio::awaitable<void> gather_candidates_relay_url(url::Url url, std::string network,
                                                         std::shared_ptr<vnet::Net> net,
                                                         std::shared_ptr<agent_internal::AgentInternal> agent_internal);

}  // namespace tavrin::ice::agent
