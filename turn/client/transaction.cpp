/*
 * Resends requests that have had no answer and keeps the table in which they wait. start_rtx_timer
 * spawns rtx_task, which shares two atomic counters with the transaction but finds the transaction
 * itself by key, under the map's lock, at each firing, so it keeps no pointer across a sleep.
 * Dropping the stop sender closes its channel and ends the task, so destroying a transaction also
 * stops its resends. The outcome travels through a one-slot channel whose receiver the waiter
 * takes beforehand.
 */
#include "turn/client/transaction.h"

#include "logs/log.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>

namespace tavrin::turn::client::transaction {

namespace {
constexpr const char* TARGET = "turn::client::transaction";
#define TXLOG(level, ...) TLOG_AT(::tavrin::logs::Level::level, TARGET, fmt::format(__VA_ARGS__))

std::string exhausted_text(const std::string& key) {
  return fmt::format("{} {}", error::kind_name(error::Error::Kind::ErrAllRetransmissionsFailed), key);
}

// Starting from 200 ms, the waits are 200, 400, 800 and then four of 1600, so an unanswered
// request fails after about 7.8 s. The key is a copy, as the transaction may be gone when the task
// wakes.
boost::asio::awaitable<void> rtx_task(runtime::Receiver<std::monostate> stop_rx, std::string key,
                                      std::shared_ptr<std::atomic<std::uint16_t>> n_rtx,
                                      std::shared_ptr<std::atomic<std::uint16_t>> interval,
                                      std::shared_ptr<runtime::PacketConn> conn, SharedTransactionMap map) {
  for (;;) {
    const auto wait = std::chrono::milliseconds(interval->load());
    auto r = co_await runtime::race(runtime::sleep(wait), stop_rx.recv());
    if (r.index() == 1) co_return;
    if (!std::get<0>(r)) co_return;  // aborted
    const auto n = static_cast<std::uint16_t>(n_rtx->fetch_add(1) + 1);
    // The next wait is stored before the send: 800 becomes 1600, and 1600 doubles to 3200 but is
    // capped back to 1600.
    interval->store(std::min<std::uint16_t>(static_cast<std::uint16_t>(interval->load() * 2), MAX_RTX_INTERVAL_MS));

    auto guard = co_await map->lock();
    if (!guard) co_return;
    auto* tr = (*guard)->find(key);
    // The transaction was removed while this task slept or waited for the lock, so nothing is left
    // to resend.
    if (tr == nullptr) co_return;
    auto raw = tr->raw;
    auto to = tr->to;
    bool give_up = n >= MAX_RTX_COUNT;
    if (!give_up) {
      TXLOG(Trace, "retransmitting transaction {} to {} (n_rtx={})", key, to, n);
      if (auto addr = runtime::SocketAddr::parse(to)) {
        // The map stays locked during the send, so the transaction cannot be removed meanwhile and
        // the remove() below is sure to find it. A failed send gives up at once instead of waiting
        // for the next firing.
        auto sent = co_await conn->send_to(raw, *addr);
        give_up = !sent.has_value();
      }
    }
    if (give_up) {
      auto t = (*guard)->remove(key);
      TransactionResult res;
      res.err = error::Error::other(exhausted_text(key));
      if (!co_await t->write_result(std::move(res))) TXLOG(Debug, "no listener for transaction");
      co_return;
    }
  }
}
}  // namespace

std::string transaction_key(const stun::TransactionId& id) {
  // Base64 turns 12 bytes into 16 characters, and EVP_EncodeBlock adds a terminating NUL, hence
  // 17.
  unsigned char out[17] = {};
  EVP_EncodeBlock(out, id.data(), static_cast<int>(id.size()));
  return std::string(reinterpret_cast<const char*>(out), 16);
}

Transaction::Transaction(std::string key_, std::vector<std::uint8_t> raw_, std::string to_,
                         std::uint16_t interval_ms, bool ignore_result)
    : key(std::move(key_)),
      raw(std::move(raw_)),
      to(std::move(to_)),
      n_rtx_(std::make_shared<std::atomic<std::uint16_t>>(0)),
      interval_(std::make_shared<std::atomic<std::uint16_t>>(interval_ms)) {
  // With ignore_result there is no channel at all: write_result returns false and take_result_rx
  // gives nothing.
  if (!ignore_result) {
    auto [tx, rx] = runtime::channel<TransactionResult>(1);
    result_tx_.emplace(std::move(tx));
    result_rx_.emplace(std::move(rx));
  }
}

// The transaction must be in the map before the first firing, or the task finds no entry and ends.
// The counters belong to the transaction, so a restarted task continues the count and the
// interval.
void Transaction::start_rtx_timer(std::shared_ptr<runtime::PacketConn> conn, SharedTransactionMap map) {
  auto [tx, rx] = runtime::channel<std::monostate>(1);
  stop_tx_.emplace(std::move(tx));
  runtime::spawn(rtx_task(std::move(rx), key, n_rtx_, interval_, std::move(conn), std::move(map)));
}

boost::asio::awaitable<bool> Transaction::write_result(TransactionResult result) {
  if (!result_tx_) co_return false;
  auto sent = co_await result_tx_->send(std::move(result));
  co_return sent.has_value();
}

void TransactionMap::insert(Transaction t) {
  // The key is copied first because t, which holds it, is moved in the same call.
  auto key = t.key;
  map_.insert_or_assign(std::move(key), std::move(t));
}

Transaction* TransactionMap::find(const std::string& key) {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

std::optional<Transaction> TransactionMap::remove(const std::string& key) {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  auto t = std::move(it->second);
  map_.erase(it);
  return t;
}

void TransactionMap::close_and_delete_all() {
  // Closing the result channels wakes the waiters without a result; clear() then drops the stop
  // senders.
  for (auto& [key, t] : map_) t.drop_result_tx();
  map_.clear();
}

}  // namespace tavrin::turn::client::transaction
