#pragma once

// The per-allocation tables: channel bindings by peer transport address (with the channel
// numbers 0x4000-0x4FFF handed out in order) and permissions by peer IP.

#include "runtime/packet_conn.h"
#include "turn/error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::turn::client::binding {

enum class ChannelBindState : std::uint8_t { Idle = 0, Requested = 1, Ready = 2, Refreshing = 3, Failed = 4 };

struct Binding {
  std::uint16_t channel_number = 0;
  ChannelBindState bind_state = ChannelBindState::Idle;
  runtime::SocketAddr peer_address;
  std::chrono::steady_clock::time_point refreshed_at;
};

class BindingManager {
 public:
  // A new Idle binding for `addr` under the next free number, replacing any binding the address
  // had. A number still bound to another peer is skipped (RFC 8656 §12: a channel is bound to
  // one peer); with all 4096 numbers bound the call fails with ErrNoAvailableConns.
  std::expected<Binding*, error::Error> create(const runtime::SocketAddr& addr);
  Binding* get_by_addr(const runtime::SocketAddr& addr);
  Binding* find_by_number(std::uint16_t number);
  bool delete_by_addr(const runtime::SocketAddr& addr);
  std::size_t size() const noexcept { return by_addr_.size(); }

 private:
  std::map<std::uint16_t, std::string> by_number_;
  std::map<std::string, Binding> by_addr_;
  std::uint16_t next_number_ = 0x4000;
};

}  // namespace tavrin::turn::client::binding

namespace tavrin::turn::client::permission {

enum class PermissionStatus : std::uint8_t { Idle = 0, Permitted = 1 };

class Permission {
 public:
  PermissionStatus state() const noexcept { return state_.load(); }
  void set_state(PermissionStatus s) noexcept { state_.exchange(s); }

 private:
  std::atomic<PermissionStatus> state_{PermissionStatus::Idle};
};

class PermissionMap {
 public:
  void insert(const runtime::SocketAddr& addr, std::shared_ptr<Permission> p);
  std::shared_ptr<Permission> find(const runtime::SocketAddr& addr) const;
  void remove(const runtime::SocketAddr& addr);
  // Each permitted IP once, with port 0.
  std::vector<runtime::SocketAddr> addrs() const;

 private:
  std::map<std::string, std::shared_ptr<Permission>> by_ip_;
};

}  // namespace tavrin::turn::client::permission
