#pragma once

// usrsctp's process-wide state: started once without threads, its timers ticked on the runtime
// while any transport lives, and the table that turns the address a callback gets back into a
// live transport.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

namespace tavrin::rtc {

class SctpTransport;

namespace sctp_engine {

// Registers `transport`; the first registration starts the timer tick on `executor`.
std::uintptr_t attach(const std::shared_ptr<SctpTransport>& transport, const boost::asio::any_io_executor& executor);
void detach(std::uintptr_t id);
std::shared_ptr<SctpTransport> find(std::uintptr_t id);

}  // namespace sctp_engine
}  // namespace tavrin::rtc
