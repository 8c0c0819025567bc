#pragma once

// How an inbound network source learns whether any compiled graph listens to it: a shared count
// of holders. Graph receivers hold a DemandLease while their graph runs; the network side reads
// the count.

#include <atomic>
#include <cstddef>
#include <memory>

namespace tavrin::audio::stream_recv {

class DemandSignal {
 public:
  // Holders right now; above 0 means someone listens. Any thread.
  std::size_t lease_count() const noexcept { return leases_.load(std::memory_order_acquire); }

 private:
  friend class DemandLease;
  std::atomic<std::size_t> leases_{0};
};

// One holder of a DemandSignal: counts while it lives. Move-only; a default-made or moved-from
// lease holds nothing.
class DemandLease {
 public:
  DemandLease() noexcept = default;
  explicit DemandLease(std::shared_ptr<DemandSignal> signal) noexcept : signal_(std::move(signal)) {
    if (signal_) signal_->leases_.fetch_add(1, std::memory_order_acq_rel);
  }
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

  // Stops counting; does nothing when the lease holds nothing.
  void release() noexcept {
    if (signal_) signal_->leases_.fetch_sub(1, std::memory_order_acq_rel);
    signal_.reset();
  }

 private:
  std::shared_ptr<DemandSignal> signal_;
};

}  // namespace tavrin::audio::stream_recv
