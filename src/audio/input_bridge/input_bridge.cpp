#include "audio/input_bridge/input_bridge.h"

#include "audio/health/health.h"
#include "audio/streams/bulk_push_counted.h"

#include <algorithm>
#include <array>
#include <thread>

namespace tavrin::audio::input_bridge {

CaptureStats CaptureStats::make() {
  return {std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<std::atomic<std::uint64_t>>(0)};
}

std::pair<BroadcastTx, BroadcastRx> broadcast_channel() {
  auto [cmd_tx, cmd_rx] = streams::make_ring<BroadcastCmd>(COMMAND_RING_CAPACITY);
  auto [ret_tx, ret_rx] = streams::make_ring<Attached>(RETURN_RING_CAPACITY);
  return {BroadcastTx(std::move(cmd_tx), std::move(ret_rx)), BroadcastRx(std::move(cmd_rx), std::move(ret_tx))};
}

// Consumers the audio half has let go of are freed here, on the control thread. Every applied
// command was queued by an add or remove that drained first, so the return ring never holds
// more than the command ring did and the audio half never has to free one itself.
void BroadcastTx::drain_returns() noexcept {
  while (returns_.try_pop()) {
  }
}

std::expected<std::pair<std::size_t, CaptureStats>, error::AppError> BroadcastTx::add(
    streams::SampleProducer producer, Join join) {
  drain_returns();
  const auto free_slot = std::find(in_use_.begin(), in_use_.end(), false);
  if (free_slot == in_use_.end()) return std::unexpected(error::AppError::validation("input broadcast slots exhausted"));
  const auto slot = static_cast<std::size_t>(free_slot - in_use_.begin());
  CaptureStats stats = CaptureStats::make();
  if (!commands_.try_push(BroadcastCmd(AddCmd{std::move(producer), stats, slot, join})))
    return std::unexpected(error::AppError::stream("input broadcast cmd queue full"));
  in_use_[slot] = true;
  return std::pair{slot, std::move(stats)};
}

std::expected<void, error::AppError> BroadcastTx::remove(std::size_t slot) {
  drain_returns();
  if (slot >= SLOT_COUNT || !in_use_[slot]) return {};
  if (!commands_.try_push(BroadcastCmd(RemoveCmd{slot, false})))
    return std::unexpected(error::AppError::stream("input broadcast cmd queue full"));
  in_use_[slot] = false;
  return {};
}

std::expected<void, error::AppError> BroadcastTx::retire(std::size_t slot) {
  drain_returns();
  if (slot >= SLOT_COUNT || !in_use_[slot]) return {};
  if (!commands_.try_push(BroadcastCmd(RemoveCmd{slot, true})))
    return std::unexpected(error::AppError::stream("input broadcast cmd queue full"));
  return {};
}

void BroadcastRx::park(std::optional<Attached>& leaving) noexcept {
  if (!leaving) return;
  // A full return ring leaves `*leaving` in place; reset() then releases it here.
  (void)returns_.try_push(std::move(*leaving));
  leaving.reset();
}

void BroadcastRx::apply_commands() noexcept {
  while (auto cmd = commands_.try_pop()) {
    if (auto* add = std::get_if<AddCmd>(&*cmd)) {
      if (add->slot >= SLOT_COUNT) continue;
      park(slots_[add->slot]);
      slots_[add->slot].emplace(
          Attached{std::move(add->producer), std::move(add->stats),
                   add->join == Join::InStep ? Joining::Unprimed : Joining::No});
    } else if (auto* rm = std::get_if<RemoveCmd>(&*cmd)) {
      if (rm->slot >= SLOT_COUNT) continue;
      if (!rm->retire_only) {
        park(slots_[rm->slot]);
      } else if (slots_[rm->slot]) {
        slots_[rm->slot]->retiring = true;
      }
    }
  }
}

void BroadcastRx::capture_push(std::span<const float> samples, std::size_t channels) noexcept {
  apply_commands();
  if (samples.empty()) return;
  for (auto& slot : slots_) {
    if (!slot) continue;
    const std::size_t pushed =
        streams::bulk_push_counted(slot->producer, samples, channels, health::CAPTURE_RING_OVERRUN_SAMPLES);
    slot->stats.pushed->fetch_add(pushed);
    if (pushed < samples.size()) slot->stats.dropped->fetch_add(samples.size() - pushed);
  }
}

void BroadcastRx::broadcast_blocking(std::span<const float> samples, std::size_t channels,
                                     const std::atomic<bool>& stop_a, const std::atomic<bool>& stop_b,
                                     std::chrono::nanoseconds poll_interval) {
  apply_commands();
  if (samples.empty()) return;
  const std::size_t frame = std::max<std::size_t>(channels, 1);
  give_leads(frame);
  for (auto& slot : slots_) {
    std::size_t written = 0;
    while (written < samples.size()) {
      if (stop_a.load() || stop_b.load()) return;
      if (!slot || slot->joining != Joining::No || !slot->producer.consumer_alive()) break;
      const std::size_t left = samples.size() - written;
      std::size_t n = std::min(slot->producer.free_space(), left);
      if (n < left) n -= n % frame;
      if (n == 0 && slot->retiring) break;
      if (n == 0) {
        std::this_thread::sleep_for(poll_interval);
        apply_commands();
        continue;
      }
      slot->producer.push(samples.subspan(written, n));
      // Counted per piece, so `pushed` stays what this consumer's ring really received even
      // when a stop flag or a slot change cuts the block short.
      slot->stats.pushed->fetch_add(n);
      written += n;
      if (slot->retiring) break;
    }
  }
}

namespace {

// Writes up to `samples` of silence, whole frames, as far as the ring has room.
void push_silence(Attached& consumer, std::size_t samples, std::size_t frame) noexcept {
  static constexpr std::array<float, 1024> SILENCE{};
  const std::size_t piece = SILENCE.size() - SILENCE.size() % frame;
  const std::size_t room = consumer.producer.free_space();
  std::size_t left = std::min(samples, room) / frame * frame;
  while (left > 0) {
    const std::size_t n = consumer.producer.push(std::span<const float>(SILENCE).first(std::min(left, piece)));
    if (n == 0) break;
    consumer.stats.pushed->fetch_add(n);
    left -= n;
  }
}

}  // namespace

void BroadcastRx::give_leads(std::size_t frame) noexcept {
  std::size_t lead = 0;
  for (const auto& slot : slots_) {
    if (slot && slot->joining == Joining::No && !slot->retiring && slot->producer.consumer_alive()) {
      lead = std::max(lead, slot->producer.queued());
    }
  }
  const std::size_t silence = JOIN_SILENCE_FRAMES * frame;
  for (auto& slot : slots_) {
    if (!slot || slot->joining == Joining::No || !slot->producer.consumer_alive()) continue;
    if (slot->joining == Joining::Unprimed) {
      push_silence(*slot, silence, frame);
      slot->joining = Joining::Primed;
      continue;
    }
    const std::size_t queued = slot->producer.queued();
    if (queued > silence / 2) continue;
    push_silence(*slot, lead > queued ? lead - queued : 0, frame);
    slot->joining = Joining::No;
  }
}

std::optional<std::size_t> BroadcastRx::max_queued() noexcept {
  apply_commands();
  std::optional<std::size_t> most;
  for (const auto& slot : slots_) {
    if (!slot || slot->joining != Joining::No || slot->retiring || !slot->producer.consumer_alive()) continue;
    most = std::max(most.value_or(0), slot->producer.queued());
  }
  return most;
}

}  // namespace tavrin::audio::input_bridge
