#include "audio/stream_recv/demand_signal.h"

#include "runtime/race.h"
#include "runtime/time.h"

namespace tavrin::audio::stream_recv {

DemandLease::DemandLease(std::shared_ptr<DemandSignal> signal) : signal_(std::move(signal)) {
  if (signal_ && signal_->leases_.fetch_add(1, std::memory_order_acq_rel) == 0) signal_->wake_.notify_one();
}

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
