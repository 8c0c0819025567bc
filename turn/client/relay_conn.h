#pragma once

// The packet connection of one TURN allocation. A send to a peer first makes sure the server
// holds a permission for the peer's IP (CreatePermission, waited for), then goes in a Send
// indication while a channel is being bound in the background, and as ChannelData once it is.
// Two timers refresh the allocation (at half its lifetime, never more often than every 30 s) and the permissions (every
// 120 s); close() stops them and deletes the allocation with a zero-lifetime Refresh.

#include "runtime/channel.h"
#include "runtime/mutex.h"
#include "runtime/packet_conn.h"
#include "runtime/task.h"
#include "stun/integrity.h"
#include "stun/message.h"
#include "stun/text_attribute.h"
#include "turn/client/binding.h"
#include "turn/client/transaction.h"
#include "turn/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

namespace tavrin::turn::client::relay_conn {

struct InboundData {
  std::vector<std::uint8_t> inbound_bytes;
  runtime::SocketAddr peer_address;
};

// What the relayed connection needs of its TURN client; called with the client's state locked.
class RelayConnObserver {
 public:
  virtual ~RelayConnObserver() = default;
  virtual std::string turn_server_addr() const = 0;
  virtual stun::Username username() const = 0;
  virtual stun::Realm realm() const = 0;
  virtual boost::asio::awaitable<std::expected<std::size_t, error::Error>> write_to(std::span<const std::uint8_t> data,
                                                                                    std::string to) = 0;
  virtual boost::asio::awaitable<std::expected<transaction::TransactionResult, error::Error>> perform_transaction(
      const stun::Message& msg, std::string to, bool ignore_result) = 0;
};

// The TURN client's state behind its mutex, as the relayed connection sees it.
using SharedObserver = std::shared_ptr<runtime::Mutex<std::unique_ptr<RelayConnObserver>>>;
using SharedBindingManager = std::shared_ptr<runtime::Mutex<binding::BindingManager>>;
using SharedInboundRx = std::shared_ptr<runtime::Mutex<runtime::Receiver<InboundData>>>;

struct RelayConnConfig {
  runtime::SocketAddr relayed_addr;
  stun::MessageIntegrity integrity_key;
  stun::Nonce current_nonce;
  std::chrono::nanoseconds granted_lifetime{0};
  SharedBindingManager binding_table;
  SharedInboundRx read_rx;
};

namespace periodic_timer {
enum class TimerIdRefresh : std::uint8_t { Alloc = 0, Perms = 1 };
}  // namespace periodic_timer

class RelayConnInternal;

class RelayConn final : public runtime::PacketConn {
 public:
  static std::shared_ptr<RelayConn> create(SharedObserver client, RelayConnConfig config);
  ~RelayConn() override;

  boost::asio::awaitable<runtime::ConnResult<void>> connect(runtime::SocketAddr addr) override;
  boost::asio::awaitable<runtime::ConnResult<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<runtime::ConnResult<std::pair<std::size_t, runtime::SocketAddr>>> recv_from(
      std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<runtime::ConnResult<std::size_t>> send(std::span<const std::uint8_t> data) override;
  // The caller's byte count on success.
  boost::asio::awaitable<runtime::ConnResult<std::size_t>> send_to(std::span<const std::uint8_t> data,
                                                                   runtime::SocketAddr target) override;
  runtime::ConnResult<runtime::SocketAddr> local_addr() const override { return relayed_addr_; }
  std::optional<runtime::SocketAddr> remote_addr() const override { return std::nullopt; }
  boost::asio::awaitable<runtime::ConnResult<void>> close() override;

  // The state of a peer's channel, for tests and diagnostics.
  boost::asio::awaitable<std::optional<binding::ChannelBindState>> bind_state(runtime::SocketAddr peer);
  std::chrono::nanoseconds refresh_alloc_interval() const noexcept { return alloc_period_; }
  // Starts now the permission refresh that the timer runs every 120 s (for benchmarks and
  // diagnostics) and returns once the refresh holds the connection's state, so that a send made
  // afterwards waits for it. The task ends with the refresh.
  boost::asio::awaitable<runtime::Task<void>> start_permission_refresh();

 private:
  RelayConn() = default;
  struct Timer {
    std::optional<runtime::Sender<std::monostate>> stop_tx;
  };
  void start_timer(Timer& t, periodic_timer::TimerIdRefresh id, std::chrono::nanoseconds period);

  runtime::SocketAddr relayed_addr_;
  std::chrono::nanoseconds alloc_period_{0};
  SharedInboundRx read_rx_;
  std::shared_ptr<runtime::Mutex<RelayConnInternal>> relay_state_;
  SharedBindingManager binding_table_;
  Timer refresh_alloc_timer_;
  Timer refresh_perms_timer_;
};

}  // namespace tavrin::turn::client::relay_conn
