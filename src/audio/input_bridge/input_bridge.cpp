#include "audio/input_bridge/input_bridge.h"

#include "audio/health/health.h"
#include "audio/streams/bulk_push_counted.h"
#include "logs/log.h"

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

std::expected<std::pair<std::size_t, CaptureStats>, error::AppError> BroadcastTx::add(streams::SampleProducer producer,
                                                                                      Join join, std::string output) {
  drain_returns();
  const auto free_slot = std::find(in_use_.begin(), in_use_.end(), false);
  if (free_slot == in_use_.end()) return std::unexpected(error::AppError::validation("input broadcast slots exhausted"));
  const auto slot = static_cast<std::size_t>(free_slot - in_use_.begin());
  CaptureStats stats = CaptureStats::make();
  if (!commands_.try_push(BroadcastCmd(AddCmd{std::move(producer), stats, slot, join, std::move(output)})))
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
      slots_[add->slot].emplace(Attached{std::move(add->producer), std::move(add->stats),
                                         add->join == Join::InStep ? Joining::Unprimed : Joining::No, false,
                                         std::move(add->output)});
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
    slot->producer.stamp(position_);
    const std::size_t pushed =
        streams::bulk_push_counted(slot->producer, samples, channels, health::CAPTURE_RING_OVERRUN_SAMPLES);
    slot->stats.pushed->fetch_add(pushed);
    if (pushed < samples.size()) slot->stats.dropped->fetch_add(samples.size() - pushed);
  }
  position_ += samples.size();
}

void BroadcastRx::broadcast_blocking(std::span<const float> samples, std::size_t channels,
                                     const std::atomic<bool>& stop_a, const std::atomic<bool>& stop_b,
                                     std::chrono::nanoseconds poll_interval) {
  apply_commands();
  if (samples.empty()) return;
  const std::uint64_t at = position_;
  position_ += samples.size();
  const std::size_t frame = std::max<std::size_t>(channels, 1);
  for (auto& slot : slots_) {
    if (slot) slot->producer.set_at_end(false);
  }
  give_leads(frame);
  // Per slot: how much of the block it has, whether it is done with it, and whom it served (a
  // consumer that takes a slot over while the call waits starts with the next block).
  std::array<std::size_t, SLOT_COUNT> written{};
  std::array<bool, SLOT_COUNT> done{};
  std::array<const void*, SLOT_COUNT> serving{};
  const auto same = [&](std::size_t i) { return slots_[i] && slots_[i]->stats.pushed.get() == serving[i]; };
  bool someone_took_all = false;  // a consumer that paces the reader has the whole block
  for (;;) {
    bool waiting = false;
    for (std::size_t i = 0; i < SLOT_COUNT; ++i) {
      if (stop_a.load() || stop_b.load()) return;
      auto& slot = slots_[i];
      if (done[i]) continue;
      if (!slot || slot->joining != Joining::No || !slot->producer.consumer_alive() ||
          (serving[i] != nullptr && !same(i))) {
        done[i] = true;
        continue;
      }
      serving[i] = slot->stats.pushed.get();
      const std::size_t left = samples.size() - written[i];
      std::size_t n = std::min(slot->producer.free_space(), left);
      if (n < left) n -= n % frame;
      if (n > 0) {
        slot->producer.stamp(at + written[i]);
        slot->producer.push(samples.subspan(written[i], n));
        // Counted per piece, so `pushed` stays what this consumer's ring really received even
        // when a stop flag or a slot change cuts the block short.
        slot->stats.pushed->fetch_add(n);
        written[i] += n;
      }
      if (written[i] == samples.size()) {
        done[i] = true;
        someone_took_all = someone_took_all || !slot->retiring;
      } else if (slot->retiring) {
        done[i] = true;
      } else {
        waiting = true;
      }
    }
    if (!waiting) return;
    if (someone_took_all) break;
    std::this_thread::sleep_for(poll_interval);
    apply_commands();
  }
  // The others have it all: whoever still has no room loses the rest.
  for (std::size_t i = 0; i < SLOT_COUNT; ++i) {
    auto& slot = slots_[i];
    if (done[i] || !same(i) || !slot->producer.consumer_alive()) continue;
    const std::size_t lost = samples.size() - written[i];
    slot->stats.dropped->fetch_add(lost);
    health::count(health::FANOUT_DROPPED_SAMPLES, lost);
    if (!slot->told_loss) {
      slot->told_loss = true;
      TLOG_WARN("input consumer does not take its audio; its frames are dropped", logs::field("output", slot->output),
                logs::field("queued_samples", slot->producer.queued()));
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
  // Level with the consumer that paces the reader: one that lags behind would put the newcomer
  // as far behind as itself.
  std::size_t lead = SIZE_MAX;
  for (const auto& slot : slots_) {
    if (slot && slot->joining == Joining::No && !slot->retiring && slot->producer.consumer_alive()) {
      lead = std::min(lead, slot->producer.queued());
    }
  }
  if (lead == SIZE_MAX) lead = 0;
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

void BroadcastRx::set_at_end() noexcept {
  apply_commands();
  for (auto& slot : slots_) {
    if (slot) slot->producer.set_at_end(true);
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

std::optional<std::size_t> BroadcastRx::least_queued() noexcept {
  apply_commands();
  std::optional<std::size_t> least;
  for (const auto& slot : slots_) {
    if (!slot || slot->joining != Joining::No || slot->retiring || !slot->producer.consumer_alive()) continue;
    least = std::min(least.value_or(SIZE_MAX), slot->producer.queued());
  }
  return least;
}

}  // namespace tavrin::audio::input_bridge
