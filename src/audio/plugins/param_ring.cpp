#include "audio/plugins/param_ring.h"

namespace tavrin::audio::plugins::param_ring {

void ParamRing::push(std::uint32_t id, double value) noexcept {
  std::lock_guard lock(writer_);
  const std::uint64_t s = head_.load(std::memory_order_relaxed);
  Slot& slot = slots_[s & MASK];
  slot.sequence.store(WRITING, std::memory_order_relaxed);
  // Release on the payload: a reader that sees a new id or value also sees the marker.
  slot.id.store(id, std::memory_order_release);
  slot.value.store(value, std::memory_order_release);
  slot.sequence.store(s, std::memory_order_release);
  head_.store(s + 1, std::memory_order_release);
}

}  // namespace tavrin::audio::plugins::param_ring
