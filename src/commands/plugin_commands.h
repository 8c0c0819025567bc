#pragma once

// The hosted-plugin commands: status, parameters and saved state of a node's plugin, its editor
// window, and the scan of the installed plugins. Each is a task whose host call waits on the
// blocking pool (the hosts do their work on the main thread and may hold a caller up to their
// time limit).

#include "commands/pipeline_commands.h"
#include "ipc/invocation.h"

#include <boost/asio/awaitable.hpp>

namespace tavrin::ipc {

boost::asio::awaitable<Answer> plugin_status(std::shared_ptr<const Services> s, std::string node_id);
boost::asio::awaitable<Answer> get_plugin_params(std::shared_ptr<const Services> s, std::string node_id);
boost::asio::awaitable<Answer> get_plugin_state(std::shared_ptr<const Services> s, std::string node_id);
boost::asio::awaitable<Answer> close_plugin_editor(std::shared_ptr<const Services> s, std::string node_id);
boost::asio::awaitable<Answer> open_plugin_editor(std::shared_ptr<const Services> s, std::string node_id,
                                                  std::string title);
boost::asio::awaitable<Answer> scan_plugins(std::shared_ptr<const Services> s);

}  // namespace tavrin::ipc
