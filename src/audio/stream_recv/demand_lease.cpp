/*
 * Counts a lease into its signal and out again; only the step from 0 to 1 wakes the waiter, so
 * further leases cost no wake-up.
 */
#include "audio/stream_recv/demand_lease.h"

#include <atomic>

#include "audio/stream_recv/demand_signal.h"

namespace tavrin::audio::stream_recv {

DemandLease::DemandLease(std::shared_ptr<DemandSignal> signal) : signal_(std::move(signal)) {
  if (signal_ && signal_->leases_.fetch_add(1, std::memory_order_acq_rel) == 0) signal_->wake_.notify_one();
}

void DemandLease::release() noexcept {
  if (signal_) signal_->leases_.fetch_sub(1, std::memory_order_acq_rel);
  signal_.reset();
}

}  // namespace tavrin::audio::stream_recv
