#pragma once

// Parameter changes (id, value) of one hosted plugin node, from the threads that make them to the
// audio threads that feed them to the plugin.
//
// Writers (the control thread, the main thread) serialise on a mutex, only for the few stores
// of one push, and never wait for a reader. Readers never lock, wait, write or allocate: each
// keeps its own cursor (ParamCursor) and takes at most 64 entries per block. Entries older than
// the newest 512 are overwritten regardless of readers; a reader that fell behind skips to the
// oldest one still held. Each slot is a sequence lock: a reader trusts an entry only when the
// slot's sequence number matches before and after it read the payload.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <memory>
#include <mutex>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::audio::plugins::param_ring {

class ParamRing {
 public:
  static constexpr std::uint64_t CAPACITY = 512;
  static constexpr std::uint64_t MASK = CAPACITY - 1;
  static constexpr std::uint64_t WRITING = ~std::uint64_t{0};

  static std::shared_ptr<ParamRing> create() { return std::make_shared<ParamRing>(); }

  void push(std::uint32_t id, double value) noexcept;

  std::uint64_t head() const noexcept { return head_.load(std::memory_order_acquire); }

 private:
  friend class ParamCursor;
  struct Slot {
    std::atomic<std::uint64_t> sequence{WRITING};
    std::atomic<double> value{0.0};
    std::atomic<std::uint32_t> id{0};
  };

  std::array<Slot, CAPACITY> slots_;
  std::atomic<std::uint64_t> head_{0};
  std::mutex writer_;
};

// The live "pluginParams" update: every entry whose key reads as an unsigned 32-bit decimal
// number (an optional leading "+", no other sign, no overflow) and whose value is a JSON number
// is pushed as (key, value), in ascending byte order of the keys ("10" before "9"). Other
// entries are skipped.
void push_params(ParamRing& ring, const nlohmann::json& params);
// The entries push_params would push, in the same order, handed to take(id, value).
void each_param(const nlohmann::json& params, const std::function<void(std::uint32_t, double)>& take);
// A "pluginParams" key as a parameter id: decimal digits with at most one leading "+".
std::optional<std::uint32_t> param_id(std::string_view key);

// One reader's position in a ring. Made at the ring's current head: changes pushed before the
// reader existed are never delivered to it.
class ParamCursor {
 public:
  static constexpr int PER_BLOCK = 64;

  explicit ParamCursor(const ParamRing& ring) noexcept : next_(ring.head()) {}

  // Hands up to 64 entries, in push order, to take(id, value); returns how many it took.
  template <typename Take>
  int drain(const ParamRing& ring, Take&& take) noexcept {
    int taken = 0;
    while (taken < PER_BLOCK) {
      const std::uint64_t head = ring.head_.load(std::memory_order_acquire);
      if (head - next_ > ParamRing::CAPACITY) next_ = head - ParamRing::CAPACITY;
      bool got = false;
      while (next_ != head) {
        const ParamRing::Slot& slot = ring.slots_[next_ & ParamRing::MASK];
        const std::uint64_t expected = next_;
        ++next_;
        if (slot.sequence.load(std::memory_order_acquire) != expected) continue;
        // Acquire on the payload: a value from a later writer brings its marker along, so the
        // check below then fails.
        const std::uint32_t id = slot.id.load(std::memory_order_acquire);
        const double value = slot.value.load(std::memory_order_acquire);
        if (slot.sequence.load(std::memory_order_relaxed) != expected) continue;
        take(id, value);
        ++taken;
        got = true;
        break;
      }
      if (!got) break;
    }
    return taken;
  }

  std::uint64_t position() const noexcept { return next_; }

 private:
  std::uint64_t next_;
};

}  // namespace tavrin::audio::plugins::param_ring
