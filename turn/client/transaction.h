#pragma once

// TURN transactions: every request the client sends is registered under its transaction id
// until the matching response arrives. Over UDP a retransmission task resends the request at
// 200, 400, 800, 1600, 1600, 1600 ms (with the default timeout) and gives up at the seventh
// firing; over a stream nothing is resent (the waiter has a time limit instead).

#include "runtime/channel.h"
#include "runtime/mutex.h"
#include "runtime/packet_conn.h"
#include "stun/message.h"
#include "turn/error.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tavrin::turn::client::transaction {

inline constexpr std::uint16_t MAX_RTX_INTERVAL_MS = 1600;
inline constexpr std::uint16_t MAX_RTX_COUNT = 7;

// The 12-byte transaction id in standard base64 with padding (16 characters).
std::string transaction_key(const stun::TransactionId& id);

struct TransactionResult {
  stun::Message msg;
  runtime::SocketAddr from{boost::asio::ip::address_v4::any(), 0};
  std::uint16_t retries = 0;
  std::optional<error::Error> err;
};

class TransactionMap;
using SharedTransactionMap = std::shared_ptr<runtime::Mutex<TransactionMap>>;

class Transaction {
 public:
  Transaction(std::string key, std::vector<std::uint8_t> raw, std::string to, std::uint16_t interval_ms,
              bool ignore_result);
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;

  // Replaces any running retransmission task with a new one.
  void start_rtx_timer(std::shared_ptr<runtime::PacketConn> conn, SharedTransactionMap map);
  void stop_rtx_timer() { stop_tx_.reset(); }
  // True once the result is queued for the waiter.
  boost::asio::awaitable<bool> write_result(TransactionResult result);
  std::uint16_t retries() const noexcept { return n_rtx_->load(); }
  std::optional<runtime::Receiver<TransactionResult>> take_result_rx() { return std::exchange(result_rx_, std::nullopt); }
  void drop_result_tx() { result_tx_.reset(); }

  std::string key;
  std::vector<std::uint8_t> raw;
  std::string to;

 private:
  std::shared_ptr<std::atomic<std::uint16_t>> n_rtx_;
  std::shared_ptr<std::atomic<std::uint16_t>> interval_;
  std::optional<runtime::Sender<std::monostate>> stop_tx_;
  std::optional<runtime::Sender<TransactionResult>> result_tx_;
  std::optional<runtime::Receiver<TransactionResult>> result_rx_;
};

class TransactionMap {
 public:
  // Replaces (and drops) a transaction under the same key.
  void insert(Transaction t);
  Transaction* find(const std::string& key);
  std::optional<Transaction> remove(const std::string& key);
  // Every waiter sees its result channel closed; every retransmission task ends.
  void close_and_delete_all();
  std::size_t size() const noexcept { return map_.size(); }

 private:
  std::unordered_map<std::string, Transaction> map_;
};

}  // namespace tavrin::turn::client::transaction
