#pragma once

// "check_for_updates" and "diagnose_update_error": tasks on the runtime over the updater of the
// application's configuration.

#include "ipc/invocation.h"

#include <boost/asio/awaitable.hpp>

namespace tavrin::ipc {

boost::asio::awaitable<Answer> check_for_updates(std::shared_ptr<const Services> s);
boost::asio::awaitable<Answer> diagnose_update_error(std::shared_ptr<const Services> s);

}  // namespace tavrin::ipc
