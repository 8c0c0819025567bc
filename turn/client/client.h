#pragma once

// A TURN client (RFC 8656) over one connection to its server: a UDP socket, or a TCP/TLS stream
// (`reliable`: nothing is retransmitted and a caller waits at most 39.5 s). It allocates one
// relayed address with long-term credentials and serves the relayed connection. Over UDP only
// datagrams from the resolved server address are looked at; anything else is dropped. What the
// server's address sends that the client cannot use is discarded and counted, never fatal.

#include "runtime/cancel_token.h"
#include "runtime/channel.h"
#include "runtime/mutex.h"
#include "runtime/packet_conn.h"
#include "stun/integrity.h"
#include "stun/text_attribute.h"
#include "turn/client/binding.h"
#include "turn/client/relay_conn.h"
#include "turn/client/transaction.h"
#include "turn/error.h"
#include "vnet/net.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::turn::client {

inline constexpr std::size_t INBOUND_QUEUE_CAPACITY = 1024;
// How many times an Allocate is repeated with the fresh nonce of a 438 answer.
inline constexpr int ALLOCATE_STALE_NONCE_RETRIES = 2;
inline constexpr std::uint16_t DEFAULT_RTO_MS = 200;
inline constexpr auto RELIABLE_TRANSACTION_LIMIT = std::chrono::milliseconds(39'500);
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 65'555;

struct ClientConfig {
  std::string stun_server_addr;
  std::string turn_server_addr;
  std::string username;
  std::string password;  // secret: never logged
  std::string realm;
  std::string software;
  std::uint16_t rto_ms = 0;
  std::shared_ptr<runtime::PacketConn> conn;
  std::shared_ptr<vnet::Net> vnet;
  bool reliable = false;
};

using ReadChTx = std::shared_ptr<runtime::Mutex<std::optional<runtime::Sender<relay_conn::InboundData>>>>;

class ClientInternal final : public relay_conn::RelayConnObserver {
 public:
  std::string turn_server_addr() const override { return turn_server_addr_; }
  stun::Username username() const override { return username_; }
  stun::Realm realm() const override { return realm_; }
  boost::asio::awaitable<std::expected<std::size_t, error::Error>> write_to(std::span<const std::uint8_t> data,
                                                                            std::string to) override;
  boost::asio::awaitable<std::expected<transaction::TransactionResult, error::Error>> perform_transaction(
      const stun::Message& msg, std::string to, bool ignore_result) override;

 private:
  friend class Client;
  ClientInternal(std::shared_ptr<runtime::PacketConn> conn, std::string password);

  std::string stun_server_addr_;
  std::string turn_server_addr_;
  stun::Username username_;
  std::string password_;
  stun::Realm realm_;
  stun::MessageIntegrity integrity_;
  stun::Software software_;
  std::shared_ptr<runtime::PacketConn> conn_;
  transaction::SharedTransactionMap tr_map_;
  relay_conn::SharedBindingManager binding_mgr_;
  ReadChTx read_ch_tx_;
  runtime::CancelToken cancel_token_;
  std::uint16_t rto_ms_ = DEFAULT_RTO_MS;
  bool reliable_ = false;
};

class Client {
 public:
  static boost::asio::awaitable<std::expected<std::shared_ptr<Client>, error::Error>> create(ClientConfig config);

  // Starts the receive task.
  boost::asio::awaitable<std::expected<void, error::Error>> listen();
  // Once per client: ErrOneAllocateOnly after a successful allocation.
  boost::asio::awaitable<std::expected<std::shared_ptr<relay_conn::RelayConn>, error::Error>> allocate();
  // Ends the receive task, fails the pending transactions and closes the connection.
  boost::asio::awaitable<std::expected<void, error::Error>> close();
  // As close, but the connection stays open for its other holders.
  boost::asio::awaitable<void> cancel();

  const std::string& turn_server_addr() const noexcept { return turn_server_addr_; }
  // Datagrams from the server that could not be used (malformed, unexpected requests, unknown
  // channels) and were dropped.
  std::uint64_t discarded_datagrams() const noexcept { return discarded_->load(std::memory_order_relaxed); }

 private:
  Client() = default;
  boost::asio::awaitable<void> terminate(bool close_conn);

  relay_conn::SharedObserver client_internal_;
  std::shared_ptr<runtime::PacketConn> conn_;
  transaction::SharedTransactionMap tr_map_;
  ReadChTx read_ch_tx_;
  runtime::CancelToken cancel_token_;
  std::string turn_server_addr_;
  std::shared_ptr<std::atomic<std::uint64_t>> discarded_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tavrin::turn::client
