/*
 * Waits on the lease count: the start of demand comes as a notification raced against a timeout,
 * while its end is found by polling.
 */
#include "audio/stream_recv/demand_signal.h"

#include "runtime/race.h"
#include "runtime/time.h"

namespace tavrin::audio::stream_recv {

boost::asio::awaitable<void> DemandSignal::wait_for_demand(std::chrono::milliseconds limit) {
  if (lease_count() > 0) co_return;
  (void)co_await runtime::race(wake_.notified(), runtime::sleep(limit));
}

boost::asio::awaitable<void> DemandSignal::wait_for_no_demand(std::chrono::milliseconds poll) {
  while (lease_count() > 0) {
    if (!co_await runtime::sleep(poll)) co_return;  // cancelled
  }
}

}  // namespace tavrin::audio::stream_recv
