/*
 * Keeps two maps in step, channel number to address key and address key to Binding, so that a
 * binding can be reached from either side. create and delete_by_addr change both maps, and
 * find_by_number goes through both. The returned pointers refer to map nodes, which stay put until
 * that address is deleted. The permission table below is a single map whose key leaves out the
 * port.
 */
#include "turn/client/binding.h"

namespace tavrin::turn::client::binding {

namespace {
constexpr std::uint16_t MIN_NUMBER = 0x4000;
constexpr std::uint16_t MAX_NUMBER = 0x4FFF;
std::string key_of(const runtime::SocketAddr& a) { return a.to_string(); }
}  // namespace

std::expected<Binding*, error::Error> BindingManager::create(const runtime::SocketAddr& addr) {
  const auto key = key_of(addr);
  // The address's own old number is free for reuse once its binding is replaced.
  auto free_for = [&](std::uint16_t n) {
    auto it = by_number_.find(n);
    return it == by_number_.end() || it->second == key || !by_addr_.contains(it->second) ||
           by_addr_.at(it->second).channel_number != n;
  };
  std::uint16_t n = next_number_;
  bool found = false;
  // The bound is inclusive: 0x4FFF - 0x4000 is 4095, so tries runs from 0 to 4095 and each of the
  // 4096 numbers is tested once, wherever the search starts.
  for (unsigned tries = 0; tries <= MAX_NUMBER - MIN_NUMBER; ++tries) {
    if (free_for(n)) {
      found = true;
      break;
    }
    n = n == MAX_NUMBER ? MIN_NUMBER : static_cast<std::uint16_t>(n + 1);
  }
  // Neither map has been touched yet. An address that already has a binding cannot end here, since
  // its own number counts as free.
  if (!found) return std::unexpected(error::Error(error::Error::Kind::ErrNoAvailableConns));
  next_number_ = n == MAX_NUMBER ? MIN_NUMBER : static_cast<std::uint16_t>(n + 1);

  // The old number goes before the new one is written. If the search came back to the same number,
  // erasing afterwards would remove the new entry.
  if (auto old = by_addr_.find(key); old != by_addr_.end()) by_number_.erase(old->second.channel_number);
  by_number_[n] = key;
  auto& b = by_addr_[key];
  // Overwrites the node in place, so a pointer from an earlier create for this address now sees
  // the fresh binding.
  b = Binding{n, ChannelBindState::Idle, addr, std::chrono::steady_clock::now()};
  return &b;
}

Binding* BindingManager::get_by_addr(const runtime::SocketAddr& addr) {
  auto it = by_addr_.find(key_of(addr));
  return it == by_addr_.end() ? nullptr : &it->second;
}

Binding* BindingManager::find_by_number(std::uint16_t number) {
  auto it = by_number_.find(number);
  if (it == by_number_.end()) return nullptr;
  auto b = by_addr_.find(it->second);
  return b == by_addr_.end() ? nullptr : &b->second;
}

bool BindingManager::delete_by_addr(const runtime::SocketAddr& addr) {
  auto it = by_addr_.find(key_of(addr));
  if (it == by_addr_.end()) return false;
  auto num = by_number_.find(it->second.channel_number);
  // The number is released only while it still maps to this address. This comes before the
  // by_addr_ erase, which invalidates the iterator used here.
  if (num != by_number_.end() && num->second == it->first) by_number_.erase(num);
  by_addr_.erase(it);
  return true;
}

}  // namespace tavrin::turn::client::binding

namespace tavrin::turn::client::permission {

namespace {
std::string key_of(const runtime::SocketAddr& a) { return a.ip.to_string(); }
}  // namespace

void PermissionMap::insert(const runtime::SocketAddr& addr, std::shared_ptr<Permission> p) {
  by_ip_[key_of(addr)] = std::move(p);
}

std::shared_ptr<Permission> PermissionMap::find(const runtime::SocketAddr& addr) const {
  auto it = by_ip_.find(key_of(addr));
  return it == by_ip_.end() ? nullptr : it->second;
}

void PermissionMap::remove(const runtime::SocketAddr& addr) { by_ip_.erase(key_of(addr)); }

std::vector<runtime::SocketAddr> PermissionMap::addrs() const {
  std::vector<runtime::SocketAddr> out;
  // Lists entries whatever their PermissionStatus. The keys are parsed back into addresses, and
  // one that does not parse is left out.
  for (const auto& [key, p] : by_ip_) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(key, ec);
    if (!ec) out.push_back({ip, 0});
  }
  return out;
}

}  // namespace tavrin::turn::client::permission
