/*
 * Writes numbered entries into the ring's slots and fills the ring from a JSON object of parameter
 * values. Each usable pair of the object becomes one push, and keys that param_id refuses are
 * passed over.
 */
#include "audio/plugins/param_ring.h"

#include <functional>

#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>
#include <string_view>

namespace tavrin::audio::plugins::param_ring {

void ParamRing::push(std::uint32_t id, double value) noexcept {
  std::lock_guard lock(writer_);
  const std::uint64_t s = head_.load(std::memory_order_relaxed);
  Slot& slot = slots_[s & MASK];
  // Marked before the payload changes, so a reader that began on the old entry fails its second
  // sequence check and drops it.
  slot.sequence.store(WRITING, std::memory_order_relaxed);
  // Release on the payload: a reader that sees a new id or value also sees the marker.
  slot.id.store(id, std::memory_order_release);
  slot.value.store(value, std::memory_order_release);
  slot.sequence.store(s, std::memory_order_release);
  // Head moves last: a reader that sees s + 1 finds entry s complete.
  head_.store(s + 1, std::memory_order_release);
}

std::optional<std::uint32_t> param_id(std::string_view key) {
  if (key.starts_with('+')) key.remove_prefix(1);
  // The empty test covers "" and a lone "+", and must precede front().
  if (key.empty() || key.front() < '0' || key.front() > '9') return std::nullopt;
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  // Overflow sets ec ("4294967296"); trailing characters leave end short ("6 ").
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return id;
}

void each_param(const nlohmann::json& params, const std::function<void(std::uint32_t, double)>& take) {
  if (!params.is_object()) return;
  // nlohmann's objects keep their keys sorted byte-wise, the order wanted here.
  for (const auto& [key, value] : params.items()) {
    if (!value.is_number()) continue;
    if (auto id = param_id(key)) take(*id, value.get<double>());
  }
}

void push_params(ParamRing& ring, const nlohmann::json& params) {
  each_param(params, [&](std::uint32_t id, double value) { ring.push(id, value); });
}

}  // namespace tavrin::audio::plugins::param_ring
