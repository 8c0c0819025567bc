#pragma once

// Relay candidate gathering: for one turn:/turns: URL, a TURN client on a UDP socket of the
// agent's network, one allocation, and a relay candidate (network "udp4") registered with the
// agent. install() puts this task behind the agent's per-URL relay hook; call it once at start.

#include "ice/agent/agent_internal.h"
#include "ice/url/url.h"
#include "vnet/net.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace tavrin::ice::relay {

boost::asio::awaitable<void> gather_relay(url::Url url, std::string network, std::shared_ptr<vnet::Net> net,
                                          std::shared_ptr<agent::agent_internal::AgentInternal> agent_internal);

void install();

}  // namespace tavrin::ice::relay
