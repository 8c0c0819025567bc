/*
 * Runs the operations of a UDP socket as coroutines on the socket's strand and maps their failures
 * to ConnError. Each public call makes its own cancellation signal and hands it to both
 * on_strand(), which emits it when the caller is cancelled, and a do_ coroutine, which binds it to
 * its socket call if it waits on one. Closing sets a flag on the strand that operations check
 * before they start and again when they fail. The shared Impl outlives the UdpConn for as long as
 * an operation still holds it.
 */
#include "runtime/udp_conn.h"

#include <fmt/format.h>

#include "runtime/wait_list.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::runtime {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// IPv6 text contains colons itself, so the brackets are what lets parse() tell the address from
// the port.
std::string SocketAddr::to_string() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  // The last colon is the separator, since an IPv6 host has colons of its own. A missing colon or
  // an empty port is refused here.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  auto host = text.substr(0, colon);
  const auto port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the sum far from overflow: at most 65535 * 10 + 9 is reached
    // before the refusal. Leading zeros pass, so "05353" gives 5353.
    if (port > 65535) return std::nullopt;
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec || address.is_v6() != bracketed) return std::nullopt;
  return SocketAddr{address, static_cast<std::uint16_t>(port)};
}

namespace {
udp::endpoint to_endpoint(const SocketAddr& a) { return {a.ip, a.port}; }
SocketAddr from_endpoint(const udp::endpoint& e) { return {e.address(), e.port()}; }

ConnError closed_error() { return ConnError::io(IoErrorKind::ConnectionAborted, "connection closed"); }

ConnError op_error(const boost::system::error_code& ec, bool closed) {
  // Closing the socket also ends its pending operations with operation_aborted, so the flag has to
  // be looked at first to tell a close from a cancelled caller.
  if (closed) return closed_error();
  if (ec == asio::error::operation_aborted) return ConnError::io(IoErrorKind::Interrupted, "operation cancelled");
  return IoError::from(ec);
}
}  // namespace

// Everything in here is touched on `strand` only, except the immutable local address and the
// remote address behind its mutex.
struct UdpConn::Impl {
  // The strand must stay declared before the socket: members are initialised in that order, and
  // the socket takes the strand as its executor.
  explicit Impl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), socket(strand) {}
  asio::any_io_executor strand;
  udp::socket socket;
  // Written in bind() before the Impl is shared and not changed afterwards, which is why
  // local_addr() reads it without a lock.
  SocketAddr local;
  mutable std::mutex remote_mutex;
  std::optional<SocketAddr> remote;  // guarded by remote_mutex
  bool closed = false;
};

namespace {

using ImplPtr = std::shared_ptr<UdpConn::Impl>;

using SignalPtr = std::shared_ptr<asio::cancellation_signal>;

// Each operation runs as a coroutine on the socket's strand. The caller's cancellation is carried
// over by hand: Asio 1.81's co_spawn forwards it to the other executor through a raw pointer to a
// signal that dies with the operation (a use-after-free when the operation ends first). Here the
// signal is shared, emitted on the strand, and bound to the socket operation itself.
template <typename T>
asio::awaitable<T> on_strand(ImplPtr impl, SignalPtr sig, asio::awaitable<T> op) {
  // This coroutine runs on the caller's executor, so its own cancellation slot is where the
  // caller's request arrives.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    // The handler owns a share of the signal and a copy of the strand, so an emit that is still
    // queued when the operation ends finds the signal alive.
    caller.assign([sig, strand = impl->strand](asio::cancellation_type_t type) {
      asio::post(strand, [sig, type] { sig->emit(type); });
    });
  }
  // The empty slot keeps co_spawn from installing its own forwarding of the cancellation next to
  // the one above.
  T result = co_await asio::co_spawn(impl->strand, std::move(op),
                                     asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // Removes the handler once the operation is over, so that a later cancellation of the caller is
  // not sent to this finished operation.
  if (caller.is_connected()) caller.clear();
  co_return result;
}

asio::awaitable<ConnResult<void>> do_connect(ImplPtr impl, SignalPtr, SocketAddr addr) {
  if (impl->closed) co_return std::unexpected(closed_error());
  boost::system::error_code ec;
  // Connecting a datagram socket merely records the peer, with no handshake to wait for, so the
  // synchronous call does and the signal goes unused. On failure the previous remote address stays
  // in place.
  impl->socket.connect(to_endpoint(addr), ec);
  if (ec) co_return std::unexpected(ConnError(IoError::from(ec)));
  // remote_addr() reads this from outside the strand, hence the mutex.
  std::lock_guard lock(impl->remote_mutex);
  impl->remote = addr;
  co_return ConnResult<void>{};
}

asio::awaitable<ConnResult<std::size_t>> do_recv(ImplPtr impl, SignalPtr sig, std::span<std::uint8_t> buf) {
  // Without this, a co_await in a cancelled coroutine could throw; here cancellation comes back as
  // a ConnError value instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  // do_close() runs on the same strand, so the flag cannot change between this check and the start
  // of the receive.
  if (impl->closed) co_return std::unexpected(closed_error());
  // Counts this receive in io_waits() until the coroutine ends.
  const detail::IoWait waiting;
  // The span does not own its bytes: the caller must keep the buffer alive until the operation has
  // completed, cancelled or not.
  auto [ec, n] = co_await impl->socket.async_receive(
      asio::buffer(buf.data(), buf.size()), asio::bind_cancellation_slot(sig->slot(), asio::as_tuple(asio::use_awaitable)));
  // The flag is read afresh, as a close may have run on the strand while this coroutine was
  // suspended.
  if (ec) co_return std::unexpected(op_error(ec, impl->closed));
  co_return n;
}

asio::awaitable<ConnResult<std::pair<std::size_t, SocketAddr>>> do_recv_from(ImplPtr impl, SignalPtr sig,
                                                                              std::span<std::uint8_t> buf) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (impl->closed) co_return std::unexpected(closed_error());
  // Lives in the coroutine frame because the socket fills it in when the datagram arrives, after
  // the initiating call has returned.
  udp::endpoint from;
  const detail::IoWait waiting;
  auto [ec, n] = co_await impl->socket.async_receive_from(
      asio::buffer(buf.data(), buf.size()), from,
      asio::bind_cancellation_slot(sig->slot(), asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return std::unexpected(op_error(ec, impl->closed));
  co_return std::pair{n, from_endpoint(from)};
}

// Follows the same steps as do_recv(), but a waiting send is not counted in io_waits(). The peer
// is the one set by connect().
asio::awaitable<ConnResult<std::size_t>> do_send(ImplPtr impl, SignalPtr sig, std::span<const std::uint8_t> data) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (impl->closed) co_return std::unexpected(closed_error());
  auto [ec, n] = co_await impl->socket.async_send(
      asio::buffer(data.data(), data.size()), asio::bind_cancellation_slot(sig->slot(), asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return std::unexpected(op_error(ec, impl->closed));
  co_return n;
}

asio::awaitable<ConnResult<std::size_t>> do_send_to(ImplPtr impl, SignalPtr sig, std::span<const std::uint8_t> data,
                                                    SocketAddr target) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (impl->closed) co_return std::unexpected(closed_error());
  auto [ec, n] = co_await impl->socket.async_send_to(
      asio::buffer(data.data(), data.size()), to_endpoint(target),
      asio::bind_cancellation_slot(sig->slot(), asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return std::unexpected(op_error(ec, impl->closed));
  co_return n;
}

asio::awaitable<ConnResult<void>> do_close(ImplPtr impl, SignalPtr) {
  // A second close reports the closed error rather than success.
  if (impl->closed) co_return std::unexpected(closed_error());
  // Pending operations resume on this strand after this coroutine has let go of it, so they see
  // the flag and report a closed connection instead of a cancelled call.
  impl->closed = true;
  boost::system::error_code ignored;
  impl->socket.close(ignored);
  co_return ConnResult<void>{};
}

}  // namespace

UdpConn::UdpConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpConn::~UdpConn() {
  // The last owner may let go on any thread, so the close is posted to the strand. The lambda
  // holds the Impl, which keeps the socket alive until then; after an earlier close() it changes
  // nothing.
  asio::post(impl_->strand, [impl = impl_] {
    impl->closed = true;
    boost::system::error_code ignored;
    impl->socket.close(ignored);
  });
}

// Works on the socket directly, off the strand, because nobody else can reach the new Impl yet.
// Each failing step returns its error, and the Impl goes away with its socket.
ConnResult<std::shared_ptr<UdpConn>> UdpConn::bind(const asio::any_io_executor& executor, SocketAddr local) {
  auto impl = std::make_shared<Impl>(executor);
  boost::system::error_code ec;
  const auto ep = to_endpoint(local);
  impl->socket.open(ep.protocol(), ec);
  if (!ec) impl->socket.bind(ep, ec);
  if (ec) return std::unexpected(ConnError(IoError::from(ec)));
  // Asks the socket for its address, since port 0 in the request means that the system picked the
  // real one.
  auto bound = impl->socket.local_endpoint(ec);
  if (ec) return std::unexpected(ConnError(IoError::from(ec)));
  impl->local = from_endpoint(bound);
  // The constructor is private, so make_shared cannot call it.
  return std::shared_ptr<UdpConn>(new UdpConn(std::move(impl)));
}

asio::awaitable<ConnResult<void>> UdpConn::connect(SocketAddr addr) {
  auto sig = std::make_shared<asio::cancellation_signal>();
  // The Impl is passed by value, so the returned awaitable does not refer to this UdpConn. Nothing
  // runs until it is awaited.
  return on_strand(impl_, sig, do_connect(impl_, sig, addr));
}
asio::awaitable<ConnResult<std::size_t>> UdpConn::recv(std::span<std::uint8_t> buf) {
  auto sig = std::make_shared<asio::cancellation_signal>();
  return on_strand(impl_, sig, do_recv(impl_, sig, buf));
}
asio::awaitable<ConnResult<std::pair<std::size_t, SocketAddr>>> UdpConn::recv_from(std::span<std::uint8_t> buf) {
  auto sig = std::make_shared<asio::cancellation_signal>();
  // The signal belongs to this one call, so cancelling it leaves other operations on the socket
  // running.
  return on_strand(impl_, sig, do_recv_from(impl_, sig, buf));
}
asio::awaitable<ConnResult<std::size_t>> UdpConn::send(std::span<const std::uint8_t> data) {
  auto sig = std::make_shared<asio::cancellation_signal>();
  return on_strand(impl_, sig, do_send(impl_, sig, data));
}
asio::awaitable<ConnResult<std::size_t>> UdpConn::send_to(std::span<const std::uint8_t> data, SocketAddr target) {
  auto sig = std::make_shared<asio::cancellation_signal>();
  return on_strand(impl_, sig, do_send_to(impl_, sig, data, target));
}

ConnResult<SocketAddr> UdpConn::local_addr() const { return impl_->local; }

std::optional<SocketAddr> UdpConn::remote_addr() const {
  std::lock_guard lock(impl_->remote_mutex);
  return impl_->remote;
}

asio::awaitable<ConnResult<void>> UdpConn::close() {
  auto sig = std::make_shared<asio::cancellation_signal>();
  return on_strand(impl_, sig, do_close(impl_, sig));
}

}  // namespace tavrin::runtime

// Out of line so that the header needs only fmt's core.
fmt::format_context::iterator fmt::formatter<tavrin::runtime::SocketAddr>::format(const tavrin::runtime::SocketAddr& a,
                                                                                  format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
}
