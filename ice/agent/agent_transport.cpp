/*
 * Moves application packets between the stack above and the candidate pair in use. A send takes
 * the selected pair, or else has best_pair scan the check list, and writes through it; a receive
 * waits on the shared packet buffer. The selected pair, the check list, the buffer's packets and
 * the done flag are all set from outside these methods. The flag is looked at only on entry, so
 * setting it does not by itself end a read already waiting on the buffer.
 */
#include "ice/agent/agent_transport.h"

#include "stun/message.h"

namespace tavrin::ice::agent::agent_transport {

namespace {
using runtime::ConnError;
using runtime::ConnResult;
using runtime::IoErrorKind;

ConnError not_applicable() { return ConnError::io(IoErrorKind::Other, "Not applicable"); }
ConnError conn_closed() { return ConnError::io(IoErrorKind::Other, "Conn is closed"); }
}  // namespace

AgentConn::AgentConn() : buffer(runtime::PacketBufferLimits{1'000'000, 65'535, 2}) {}

boost::asio::awaitable<ConnResult<void>> AgentConn::connect(runtime::SocketAddr) {
  co_return std::unexpected(not_applicable());
}

boost::asio::awaitable<ConnResult<std::size_t>> AgentConn::recv(std::span<std::uint8_t> buf) {
  if (done.load()) co_return std::unexpected(conn_closed());
  auto n = co_await buffer.read(buf);
  if (!n) co_return std::unexpected(ConnError::io(IoErrorKind::Other, std::string(n.error().display())));
  co_return *n;
}

boost::asio::awaitable<ConnResult<std::pair<std::size_t, runtime::SocketAddr>>> AgentConn::recv_from(
    std::span<std::uint8_t> buf) {
  // Taken before the wait, so the address returned is the pair selected at the time of the call,
  // even if the selection changes before a packet comes.
  const auto remote = remote_addr();
  if (!remote) co_return std::unexpected(not_applicable());
  auto n = co_await recv(buf);
  if (!n) co_return std::unexpected(n.error());
  co_return std::pair{*n, *remote};
}

boost::asio::awaitable<ConnResult<std::size_t>> AgentConn::send(std::span<const std::uint8_t> data) {
  if (done.load()) co_return std::unexpected(conn_closed());
  // Checks and data share the same sockets, so a payload that looks like STUN could be taken for a
  // check by the peer.
  if (stun::is_message(data)) co_return std::unexpected(ConnError::other("ErrIceWriteStunMessage"));
  PairPtr pair = get_selected_pair();
  if (!pair) pair = co_await get_best_available_candidate_pair();
  if (!pair) co_return 0;
  auto n = co_await pair->write(data);
  if (!n) co_return std::unexpected(ConnError::io(IoErrorKind::Other, n.error().display()));
  co_return *n;
}

boost::asio::awaitable<ConnResult<std::size_t>> AgentConn::send_to(std::span<const std::uint8_t>, runtime::SocketAddr) {
  co_return std::unexpected(not_applicable());
}

ConnResult<runtime::SocketAddr> AgentConn::local_addr() const {
  if (auto p = get_selected_pair()) return p->local->addr();
  return std::unexpected(ConnError::io(IoErrorKind::AddrNotAvailable, "Addr Not Available"));
}

std::optional<runtime::SocketAddr> AgentConn::remote_addr() const {
  if (auto p = get_selected_pair()) return p->remote->addr();
  return std::nullopt;
}

boost::asio::awaitable<ConnResult<void>> AgentConn::close() { co_return ConnResult<void>{}; }

boost::asio::awaitable<PairPtr> AgentConn::get_best_available_candidate_pair() { return best_pair(false); }
boost::asio::awaitable<PairPtr> AgentConn::get_best_valid_candidate_pair() { return best_pair(true); }

boost::asio::awaitable<PairPtr> AgentConn::best_pair(bool valid_only) {
  auto list = co_await checklist.lock();
  // A list that cannot be locked counts as having no pair, so send then drops the data with result
  // 0.
  if (!list) co_return nullptr;
  PairPtr best;
  for (const auto& p : **list) {
    const auto s = p->state();
    // A waiting pair is skipped when valid_only is true and kept when it is false; a Failed pair
    // is skipped both times.
    if (valid_only ? s != candidate::CandidatePairState::Succeeded : s == candidate::CandidatePairState::Failed) continue;
    if (!best || p->priority() > best->priority()) best = p;
  }
  co_return best;
}

}  // namespace tavrin::ice::agent::agent_transport
