#include "vnet/virtual_net.h"

#include "runtime/cancel_token.h"
#include "runtime/channel.h"
#include "runtime/race.h"

namespace tavrin::vnet {

namespace {
namespace ip = boost::asio::ip;
using runtime::ConnError;
using runtime::ConnResult;
using runtime::IoErrorKind;
using runtime::SocketAddr;

constexpr std::size_t QUEUE = 1024;

std::pair<std::string, std::uint16_t> key(const SocketAddr& a) { return {a.ip.to_string(), a.port}; }

ConnError closed_error() { return ConnError::io(IoErrorKind::ConnectionAborted, "connection closed"); }
}  // namespace

struct Datagram {
  std::vector<std::uint8_t> data;
  SocketAddr from;
};

class VirtualConnState {
 public:
  VirtualConnState() : channel(runtime::channel<Datagram>(QUEUE)) {}
  std::pair<runtime::Sender<Datagram>, runtime::Receiver<Datagram>> channel;
  runtime::CancelToken closed;
};

class VirtualConn final : public runtime::PacketConn {
 public:
  VirtualConn(std::shared_ptr<Router> router, SocketAddr local, std::vector<SocketAddr> attached,
              std::vector<ip::address> sources, std::shared_ptr<VirtualConnState> state)
      : router_(std::move(router)),
        local_(std::move(local)),
        attached_(std::move(attached)),
        sources_(std::move(sources)),
        state_(std::move(state)) {}
  ~VirtualConn() override { release(); }

  boost::asio::awaitable<ConnResult<void>> connect(SocketAddr addr) override {
    std::lock_guard lock(mutex_);
    remote_ = addr;
    co_return ConnResult<void>{};
  }
  boost::asio::awaitable<ConnResult<std::size_t>> recv(std::span<std::uint8_t> buf) override {
    auto r = co_await recv_from(buf);
    if (!r) co_return std::unexpected(r.error());
    co_return r->first;
  }
  boost::asio::awaitable<ConnResult<std::pair<std::size_t, SocketAddr>>> recv_from(std::span<std::uint8_t> buf) override {
    if (state_->closed.is_cancelled()) co_return std::unexpected(closed_error());
    auto r = co_await runtime::race(state_->channel.second.recv(), state_->closed.cancelled());
    if (r.index() == 1) co_return std::unexpected(closed_error());
    auto& got = std::get<0>(r);
    if (!got) {
      co_return std::unexpected(got.error() == runtime::Errc::Aborted
                                    ? ConnError::io(IoErrorKind::Interrupted, "operation cancelled")
                                    : closed_error());
    }
    const std::size_t n = std::min(buf.size(), got->data.size());
    std::copy_n(got->data.begin(), n, buf.begin());
    co_return std::pair{n, got->from};
  }
  boost::asio::awaitable<ConnResult<std::size_t>> send(std::span<const std::uint8_t> data) override {
    std::optional<SocketAddr> to = remote_addr();
    if (!to) co_return std::unexpected(ConnError::io(IoErrorKind::NotConnected, "not connected"));
    co_return co_await send_to(data, *to);
  }
  boost::asio::awaitable<ConnResult<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr target) override {
    if (state_->closed.is_cancelled()) co_return std::unexpected(closed_error());
    SocketAddr from = local_;
    if (from.ip.is_unspecified()) {
      auto it = std::find_if(sources_.begin(), sources_.end(), [&](const ip::address& a) { return a.is_v4() == target.ip.is_v4(); });
      if (it == sources_.end()) co_return std::unexpected(ConnError::io(IoErrorKind::AddrNotAvailable, "network unreachable"));
      from.ip = *it;
    } else if (from.ip.is_v4() != target.ip.is_v4()) {
      co_return std::unexpected(ConnError::io(IoErrorKind::AddrNotAvailable, "network unreachable"));
    }
    router_->route(from, target, data);
    co_return data.size();
  }
  ConnResult<SocketAddr> local_addr() const override { return local_; }
  std::optional<SocketAddr> remote_addr() const override {
    std::lock_guard lock(mutex_);
    return remote_;
  }
  boost::asio::awaitable<ConnResult<void>> close() override {
    if (state_->closed.is_cancelled()) co_return std::unexpected(closed_error());
    release();
    co_return ConnResult<void>{};
  }

 private:
  void release() {
    state_->closed.cancel();
    std::lock_guard lock(mutex_);
    for (const auto& a : attached_) router_->detach(a, state_.get());
    attached_.clear();
  }

  std::shared_ptr<Router> router_;
  const SocketAddr local_;
  mutable std::mutex mutex_;
  std::vector<SocketAddr> attached_;  // guarded by mutex_
  const std::vector<ip::address> sources_;
  std::optional<SocketAddr> remote_;  // guarded by mutex_
  std::shared_ptr<VirtualConnState> state_;
};

void Router::set_filter(Filter drop) {
  std::lock_guard lock(mutex_);
  drop_ = std::move(drop);
}

std::uint64_t Router::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

std::uint64_t Router::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool Router::attach(const SocketAddr& addr, const std::shared_ptr<VirtualConnState>& conn) {
  std::lock_guard lock(mutex_);
  auto& slot = bound_[key(addr)];
  if (!slot.expired()) return false;
  slot = conn;
  return true;
}

void Router::detach(const SocketAddr& addr, const VirtualConnState* conn) {
  std::lock_guard lock(mutex_);
  auto it = bound_.find(key(addr));
  if (it == bound_.end()) return;
  auto held = it->second.lock();
  if (!held || held.get() == conn) bound_.erase(it);
}

bool Router::in_use(const SocketAddr& addr) const {
  std::lock_guard lock(mutex_);
  auto it = bound_.find(key(addr));
  return it != bound_.end() && !it->second.expired();
}

void Router::route(const SocketAddr& from, const SocketAddr& to, std::span<const std::uint8_t> data) {
  std::shared_ptr<VirtualConnState> target;
  {
    std::lock_guard lock(mutex_);
    if (drop_ && drop_(from, to)) {
      ++dropped_;
      return;
    }
    auto it = bound_.find(key(to));
    if (it != bound_.end()) target = it->second.lock();
    if (!target) {
      ++dropped_;
      return;
    }
    ++delivered_;
  }
  (void)target->channel.first.try_send(Datagram{{data.begin(), data.end()}, from});
}

VirtualNet::VirtualNet(std::shared_ptr<Router> router, std::vector<Interface> interfaces,
                       std::map<std::string, std::vector<ip::address>> names)
    : router_(std::move(router)), interfaces_(std::move(interfaces)), names_(std::move(names)) {}

ConnResult<std::shared_ptr<runtime::PacketConn>> VirtualNet::bind_udp(SocketAddr local) {
  std::vector<ip::address> own;
  for (const auto& i : interfaces_) {
    for (const auto& a : i.addrs) own.push_back(a.ip);
  }
  std::vector<ip::address> on;  // the addresses the socket listens on
  if (local.ip.is_unspecified()) {
    for (const auto& a : own) {
      if (a.is_v4() == local.ip.is_v4()) on.push_back(a);
    }
  } else if (std::find(own.begin(), own.end(), local.ip) != own.end()) {
    on.push_back(local.ip);
  } else {
    return std::unexpected(ConnError::io(IoErrorKind::AddrNotAvailable, "Cannot assign requested address"));
  }
  auto free_on_all = [&](std::uint16_t port) {
    return std::none_of(on.begin(), on.end(), [&](const ip::address& a) { return router_->in_use({a, port}); });
  };
  if (local.port == 0) {
    std::lock_guard lock(port_mutex_);
    for (int tries = 0; tries < 16384; ++tries) {
      const std::uint16_t p = next_port_;
      next_port_ = next_port_ == 65535 ? 49152 : static_cast<std::uint16_t>(next_port_ + 1);
      if (free_on_all(p)) {
        local.port = p;
        break;
      }
    }
    if (local.port == 0) return std::unexpected(ConnError::io(IoErrorKind::AddrInUse, "no free port"));
  } else if (!free_on_all(local.port)) {
    return std::unexpected(ConnError::io(IoErrorKind::AddrInUse, "Address already in use"));
  }
  auto state = std::make_shared<VirtualConnState>();
  std::vector<SocketAddr> attached;
  for (const auto& a : on) {
    SocketAddr at{a, local.port};
    if (!router_->attach(at, state)) {
      for (const auto& done : attached) router_->detach(done, state.get());
      return std::unexpected(ConnError::io(IoErrorKind::AddrInUse, "Address already in use"));
    }
    attached.push_back(at);
  }
  return std::shared_ptr<runtime::PacketConn>(
      std::make_shared<VirtualConn>(router_, local, std::move(attached), std::move(own), std::move(state)));
}

boost::asio::awaitable<ConnResult<SocketAddr>> VirtualNet::resolve(std::string host_port, bool ipv4) {
  std::string host;
  std::uint16_t port = 0;
  if (!split_host_port(host_port, host, port)) {
    co_return std::unexpected(ConnError::io(IoErrorKind::InvalidInput, "invalid socket address"));
  }
  std::vector<ip::address> candidates;
  boost::system::error_code ec;
  const auto literal = ip::make_address(host, ec);
  if (!ec) {
    candidates.push_back(literal);
  } else if (auto it = names_.find(host); it != names_.end()) {
    candidates = it->second;
  } else {
    co_return std::unexpected(ConnError::io(IoErrorKind::NotFound, "host not found"));
  }
  for (const auto& a : candidates) {
    if (a.is_v4() == ipv4) co_return SocketAddr{a, port};
  }
  co_return std::unexpected(ConnError::io(IoErrorKind::NotFound, "no address of the requested family"));
}

std::vector<Interface> one_interface(std::string name, std::vector<std::string> ips) {
  Interface i{std::move(name), {}};
  for (const auto& t : ips) {
    const auto a = ip::make_address(t);
    i.addrs.push_back({a, static_cast<std::uint8_t>(a.is_v4() ? 24 : 64)});
  }
  return {i};
}

}  // namespace tavrin::vnet
