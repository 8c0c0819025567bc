#pragma once

// Lock-free single-producer single-consumer ring: the one way samples (and compiled graphs)
// cross threads.
//
// Contract
// - make_ring<T>(capacity) gives the two ends. One thread at a time uses the RingProducer, one
//   thread at a time the RingConsumer; an end may move to another thread between uses.
// - No call waits, locks or allocates; every call is O(items moved). Bulk copies (trivially
//   copyable T) touch at most two contiguous stretches of the storage.
// - capacity(), queued() and free_space() may be called at either end. What an end sees in its
//   own favour stays true: free space seen by the producer and items seen by the consumer can
//   only grow until that end acts.
// - A push writes what fits, taken from the front of the input, and returns how many it wrote;
//   the rest stays with the caller and nothing else in the ring changes. try_push of one item
//   that does not fit leaves the argument untouched (not moved from).
// - Each end tells whether the other end still exists; destroying an end (or assigning over it)
//   ends it, moving it does not.
// - The storage lives until both ends are gone; items still queued are destroyed then, on the
//   thread that drops the last end.
// - A default-constructed end is detached: capacity 0, always empty and full, other end gone.
// - A producer that writes one stream into several rings (an input's fan-out) may stamp each
//   ring with where its next item stands in that stream; the consumer then reads where its own
//   next item stands, so that two rings of one stream can be lined up exactly whatever each
//   holds at the moment (a loss the producer stamps over shifts what was queued before it).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace tavrin::audio::streams {

namespace detail {

inline constexpr std::size_t CACHE_LINE = 64;

template <typename T>
struct RingState {
  static constexpr bool TRIVIAL = std::is_trivially_copyable_v<T>;
  struct RawSlot {
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  using Slot = std::conditional_t<TRIVIAL, T, RawSlot>;

  explicit RingState(std::size_t cap) : capacity(cap), slots(std::make_unique<Slot[]>(cap)) {}
  ~RingState() {
    if constexpr (!TRIVIAL) {
      for (std::uint64_t p = tail.load(std::memory_order_relaxed); p != head.load(std::memory_order_relaxed); ++p)
        std::destroy_at(item(p));
    }
  }
  RingState(const RingState&) = delete;
  RingState& operator=(const RingState&) = delete;

  std::size_t offset(std::uint64_t position) const noexcept { return static_cast<std::size_t>(position % capacity); }
  T* item(std::uint64_t position) noexcept {
    if constexpr (TRIVIAL) {
      return &slots[offset(position)];
    } else {
      return std::launder(reinterpret_cast<T*>(slots[offset(position)].bytes));
    }
  }
  void* raw(std::uint64_t position) noexcept { return &slots[offset(position)]; }

  std::size_t queued() const noexcept {
    // Tail first: the head read after it can only be further on.
    const std::uint64_t t = tail.load(std::memory_order_acquire);
    const std::uint64_t h = head.load(std::memory_order_acquire);
    return static_cast<std::size_t>(std::min<std::uint64_t>(h - t, capacity));
  }

  alignas(CACHE_LINE) std::atomic<std::uint64_t> head{0};  // items ever pushed; written only by the producer
  alignas(CACHE_LINE) std::atomic<std::uint64_t> tail{0};  // items ever taken; written only by the consumer
  alignas(CACHE_LINE) std::atomic<bool> producer_alive{true};
  std::atomic<bool> consumer_alive{true};
  // Item number k of this ring (counted from its first) is item k + origin of the producer's
  // stream; meaningful once `stamped`. Written only by the producer.
  std::atomic<std::int64_t> origin{0};
  std::atomic<bool> stamped{false};
  // Set by the producer when nothing follows what it has pushed until it pushes again (a file
  // read to its end); written only by the producer.
  std::atomic<bool> at_end{false};
  const std::size_t capacity;
  std::unique_ptr<Slot[]> slots;
};

}  // namespace detail

template <typename T>
class RingConsumer;

template <typename T>
class RingProducer {
 public:
  RingProducer() = default;
  RingProducer(RingProducer&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), tail_seen_(other.tail_seen_) {}
  RingProducer& operator=(RingProducer&& other) noexcept {
    if (this != &other) {
      end();
      state_ = std::exchange(other.state_, nullptr);
      tail_seen_ = other.tail_seen_;
    }
    return *this;
  }
  RingProducer(const RingProducer&) = delete;
  RingProducer& operator=(const RingProducer&) = delete;
  ~RingProducer() { end(); }

  bool attached() const noexcept { return state_ != nullptr; }
  std::size_t capacity() const noexcept { return state_ ? state_->capacity : 0; }
  std::size_t queued() const noexcept { return state_ ? state_->queued() : 0; }
  std::size_t free_space() const noexcept { return capacity() - queued(); }
  // False once the reading end has been destroyed.
  bool consumer_alive() const noexcept { return state_ && state_->consumer_alive.load(std::memory_order_acquire); }

  // Copies as many items as fit, from the front of `items`; returns how many.
  std::size_t push(std::span<const T> items) noexcept
    requires std::is_trivially_copyable_v<T>
  {
    if (!state_ || items.empty()) return 0;
    const std::uint64_t h = state_->head.load(std::memory_order_relaxed);
    const std::size_t n = std::min(items.size(), room(h, items.size()));
    if (n == 0) return 0;
    const std::size_t at = state_->offset(h);
    const std::size_t first = std::min(n, state_->capacity - at);
    std::memcpy(state_->raw(h), items.data(), first * sizeof(T));
    if (n > first) std::memcpy(state_->raw(0), items.data() + first, (n - first) * sizeof(T));
    state_->head.store(h + n, std::memory_order_release);
    return n;
  }

  // Says that the next item pushed is item `position` of the stream this producer writes.
  void stamp(std::uint64_t position) noexcept {
    if (!state_) return;
    const auto origin = static_cast<std::int64_t>(position - state_->head.load(std::memory_order_relaxed));
    if (state_->stamped.load(std::memory_order_relaxed) && state_->origin.load(std::memory_order_relaxed) == origin)
      return;
    state_->origin.store(origin, std::memory_order_relaxed);
    // Released by the next push's head: a consumer that sees the item sees the stamp.
    state_->stamped.store(true, std::memory_order_release);
  }

  // Says whether what has been pushed is, for now, all there is: a consumer that finds the ring
  // short then knows that the rest is not late but not coming. Set after the last push it
  // covers and cleared before the next one.
  void set_at_end(bool at_end) noexcept {
    if (state_ && state_->at_end.load(std::memory_order_relaxed) != at_end)
      state_->at_end.store(at_end, std::memory_order_release);
  }

  // Moves `item` in when there is room; otherwise returns false and leaves `item` as it was.
  bool try_push(T&& item) noexcept(std::is_nothrow_move_constructible_v<T>) { return emplace(std::move(item)); }
  bool try_push(const T& item) noexcept(std::is_nothrow_copy_constructible_v<T>) { return emplace(item); }

 private:
  template <typename U>
  friend std::pair<RingProducer<U>, RingConsumer<U>> make_ring(std::size_t capacity);
  explicit RingProducer(std::shared_ptr<detail::RingState<T>> state) : state_(std::move(state)) {}

  // Free slots from head `h`, re-reading the consumer's position only when the cached one is short.
  std::size_t room(std::uint64_t h, std::size_t wanted) noexcept {
    std::size_t free = state_->capacity - static_cast<std::size_t>(h - tail_seen_);
    if (free < wanted) {
      tail_seen_ = state_->tail.load(std::memory_order_acquire);
      free = state_->capacity - static_cast<std::size_t>(h - tail_seen_);
    }
    return free;
  }

  template <typename A>
  bool emplace(A&& item) {
    if (!state_) return false;
    const std::uint64_t h = state_->head.load(std::memory_order_relaxed);
    if (room(h, 1) == 0) return false;
    std::construct_at(static_cast<T*>(state_->raw(h)), std::forward<A>(item));
    state_->head.store(h + 1, std::memory_order_release);
    return true;
  }

  void end() noexcept {
    if (state_) state_->producer_alive.store(false, std::memory_order_release);
    state_.reset();
  }

  std::shared_ptr<detail::RingState<T>> state_;
  std::uint64_t tail_seen_ = 0;  // consumer position as last read; only ever behind the real one
};

template <typename T>
class RingConsumer {
 public:
  RingConsumer() = default;
  RingConsumer(RingConsumer&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), head_seen_(other.head_seen_) {}
  RingConsumer& operator=(RingConsumer&& other) noexcept {
    if (this != &other) {
      end();
      state_ = std::exchange(other.state_, nullptr);
      head_seen_ = other.head_seen_;
    }
    return *this;
  }
  RingConsumer(const RingConsumer&) = delete;
  RingConsumer& operator=(const RingConsumer&) = delete;
  ~RingConsumer() { end(); }

  bool attached() const noexcept { return state_ != nullptr; }
  std::size_t capacity() const noexcept { return state_ ? state_->capacity : 0; }
  std::size_t queued() const noexcept { return state_ ? state_->queued() : 0; }
  std::size_t free_space() const noexcept { return capacity() - queued(); }
  // False once the writing end has been destroyed; what it wrote can still be read.
  bool producer_alive() const noexcept { return state_ && state_->producer_alive.load(std::memory_order_acquire); }
  // Whether the producer has said that nothing follows what it has pushed (set_at_end).
  bool at_end() const noexcept { return state_ && state_->at_end.load(std::memory_order_acquire); }

  // Where the next item to be taken stands in the producer's stream; none while the producer
  // has not stamped the ring. Before the first stamped item (a ring primed with filler) it may
  // be negative.
  std::optional<std::int64_t> stream_position() const noexcept {
    if (!state_ || !state_->stamped.load(std::memory_order_acquire)) return std::nullopt;
    return state_->origin.load(std::memory_order_relaxed) +
           static_cast<std::int64_t>(state_->tail.load(std::memory_order_relaxed));
  }

  // Copies up to out.size() of the oldest items into `out`; returns how many.
  std::size_t pop(std::span<T> out) noexcept
    requires std::is_trivially_copyable_v<T>
  {
    if (!state_ || out.empty()) return 0;
    const std::uint64_t t = state_->tail.load(std::memory_order_relaxed);
    const std::size_t n = std::min(out.size(), available(t, out.size()));
    if (n == 0) return 0;
    const std::size_t at = state_->offset(t);
    const std::size_t first = std::min(n, state_->capacity - at);
    std::memcpy(out.data(), state_->raw(t), first * sizeof(T));
    if (n > first) std::memcpy(out.data() + first, state_->raw(0), (n - first) * sizeof(T));
    state_->tail.store(t + n, std::memory_order_release);
    return n;
  }

  // Copies up to out.size() items, from the one `from` places after the oldest on, into `out`,
  // leaving them queued; returns how many.
  std::size_t peek(std::size_t from, std::span<T> out) noexcept
    requires std::is_trivially_copyable_v<T>
  {
    if (!state_ || out.empty()) return 0;
    const std::uint64_t t = state_->tail.load(std::memory_order_relaxed);
    const std::size_t have = available(t, from + out.size());
    if (have <= from) return 0;
    const std::size_t n = std::min(out.size(), have - from);
    const std::uint64_t p = t + from;
    const std::size_t at = state_->offset(p);
    const std::size_t first = std::min(n, state_->capacity - at);
    std::memcpy(out.data(), state_->raw(p), first * sizeof(T));
    if (n > first) std::memcpy(out.data() + first, state_->raw(0), (n - first) * sizeof(T));
    return n;
  }

  std::optional<T> try_pop() noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (!state_) return std::nullopt;
    const std::uint64_t t = state_->tail.load(std::memory_order_relaxed);
    if (available(t, 1) == 0) return std::nullopt;
    T* slot = state_->item(t);
    std::optional<T> out(std::move(*slot));
    if constexpr (!detail::RingState<T>::TRIVIAL) std::destroy_at(slot);
    state_->tail.store(t + 1, std::memory_order_release);
    return out;
  }

  // The oldest item, left queued; null when none is. The pointer holds until this end takes or
  // discards that item.
  T* front() noexcept {
    if (!state_) return nullptr;
    const std::uint64_t t = state_->tail.load(std::memory_order_relaxed);
    if (available(t, 1) == 0) return nullptr;
    return state_->item(t);
  }

  // Discards up to `n` of the oldest items (destroying them here); returns how many.
  std::size_t skip(std::size_t n) noexcept {
    if (!state_ || n == 0) return 0;
    const std::uint64_t t = state_->tail.load(std::memory_order_relaxed);
    n = std::min(n, available(t, n));
    discard(t, n);
    return n;
  }

  // Discards everything the producer has published so far: the reading position jumps to the
  // producer's. Returns how many items that was.
  std::size_t skip_all() noexcept {
    if (!state_) return 0;
    const std::uint64_t t = state_->tail.load(std::memory_order_relaxed);
    head_seen_ = state_->head.load(std::memory_order_acquire);
    const auto n = static_cast<std::size_t>(head_seen_ - t);
    discard(t, n);
    return n;
  }

 private:
  template <typename U>
  friend std::pair<RingProducer<U>, RingConsumer<U>> make_ring(std::size_t capacity);
  explicit RingConsumer(std::shared_ptr<detail::RingState<T>> state) : state_(std::move(state)) {}

  std::size_t available(std::uint64_t t, std::size_t wanted) noexcept {
    auto have = static_cast<std::size_t>(head_seen_ - t);
    if (have < wanted) {
      head_seen_ = state_->head.load(std::memory_order_acquire);
      have = static_cast<std::size_t>(head_seen_ - t);
    }
    return have;
  }

  void discard(std::uint64_t t, std::size_t n) noexcept {
    if (n == 0) return;
    if constexpr (!detail::RingState<T>::TRIVIAL) {
      for (std::uint64_t p = t; p != t + n; ++p) std::destroy_at(state_->item(p));
    }
    state_->tail.store(t + n, std::memory_order_release);
  }

  void end() noexcept {
    if (state_) state_->consumer_alive.store(false, std::memory_order_release);
    state_.reset();
  }

  std::shared_ptr<detail::RingState<T>> state_;
  std::uint64_t head_seen_ = 0;  // producer position as last read; only ever behind the real one
};

// A ring of exactly `capacity` items (0 gives a ring that never holds anything). Allocates the
// storage up front, touching it, so that the real-time side never faults it in.
template <typename T>
std::pair<RingProducer<T>, RingConsumer<T>> make_ring(std::size_t capacity) {
  auto state = std::make_shared<detail::RingState<T>>(capacity);
  return {RingProducer<T>(state), RingConsumer<T>(std::move(state))};
}

// The sample rings of the engine: interleaved 32-bit float samples.
using SampleProducer = RingProducer<float>;
using SampleConsumer = RingConsumer<float>;
inline std::pair<SampleProducer, SampleConsumer> sample_ring(std::size_t capacity) { return make_ring<float>(capacity); }

}  // namespace tavrin::audio::streams
