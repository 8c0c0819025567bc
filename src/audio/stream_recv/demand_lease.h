#pragma once

// A count on a DemandSignal (audio/stream_recv/demand_signal.h), held by the graph receivers
// without the signal's asynchronous side.

#include <memory>
#include <utility>

namespace tavrin::audio::stream_recv {

class DemandSignal;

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
  void release() noexcept;

 private:
  std::shared_ptr<DemandSignal> signal_;
};

}  // namespace tavrin::audio::stream_recv
