#pragma once

// How an inbound source learns whether any compiled graph listens to it: a count of leases.
// Graph receivers hold a DemandLease while their graph runs; the text-to-speech session waits
// on the signal before it connects and polls it to learn when to disconnect.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "audio/stream_recv/demand_lease.h"
#include "runtime/notify.h"

namespace tavrin::audio::stream_recv {

class DemandSignal {
 public:
  // Holders right now; above 0 means someone listens. Any thread.
  std::size_t lease_count() const noexcept { return leases_.load(std::memory_order_acquire); }

  // Completes at once while someone listens; otherwise when the first lease is made or after
  // `limit`, whichever comes first (the caller looks again).
  boost::asio::awaitable<void> wait_for_demand(std::chrono::milliseconds limit);
  // Completes once nobody listens, looking at the start and after each `poll`.
  boost::asio::awaitable<void> wait_for_no_demand(std::chrono::milliseconds poll);

 private:
  friend class DemandLease;
  std::atomic<std::size_t> leases_{0};
  runtime::Notify wake_;  // one permit is kept when nobody waits
};

}  // namespace tavrin::audio::stream_recv
