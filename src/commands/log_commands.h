#pragma once

// The event-loop commands of the logs: "get_logs" and "clear_logs" read and empty the in-memory
// log ring; "take_crash_reports" hands over the crash log's records once; "debug_panic" makes the
// desktop event loop fail later, so that the crash path can be tried from the interface.
// "submit_debug_logs" is a task: it uploads the interface's debug bundle.

#include "ipc/invocation.h"

#include <boost/asio/awaitable.hpp>

namespace tavrin::ipc {

Answer get_logs(const Services&);
Answer clear_logs(const Services&);
Answer take_crash_reports(const Services&);
Answer debug_panic(const Services& services);
boost::asio::awaitable<Answer> submit_debug_logs(std::shared_ptr<const Services> s, nlohmann::json payload);

}  // namespace tavrin::ipc
