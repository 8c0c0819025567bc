#pragma once

// How an inbound source learns whether any compiled graph listens to it: a count of leases.
// Graph receivers hold a DemandLease while their graph runs; the text-to-speech session waits
// on the signal before it connects and polls it to learn when to disconnect.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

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

// One holder of a DemandSignal: counts while it lives. Making the first lease wakes the
// signal's waiter; releasing one wakes nobody (so it is safe on a real-time thread). Move-only;
// a default-made or moved-from lease holds nothing.
class DemandLease {
 public:
  DemandLease() noexcept = default;
  explicit DemandLease(std::shared_ptr<DemandSignal> signal);
  DemandLease(DemandLease&& other) noexcept = default;
  DemandLease& operator=(DemandLease&& other) noexcept {
    if (this != &other) {
      release();
      signal_ = std::move(other.signal_);
    }
    return *this;
  }
  DemandLease(const DemandLease&) = delete;
  DemandLease& operator=(const DemandLease&) = delete;
  ~DemandLease() { release(); }

  bool holds() const noexcept { return signal_ != nullptr; }

  // RT (output worker, at a graph swap): stops counting; does nothing when the lease holds
  // nothing. The signal itself is freed here only if its registry is already gone.
  void release() noexcept {
    if (signal_) signal_->leases_.fetch_sub(1, std::memory_order_acq_rel);
    signal_.reset();
  }

 private:
  std::shared_ptr<DemandSignal> signal_;
};

}  // namespace tavrin::audio::stream_recv
