/*
 * Carries an application's datagrams to and from peers through a relay address held on a TURN
 * server, and keeps that allocation and its permissions alive. An outgoing datagram first gets a
 * permission for its peer, then leaves in a Send indication until a background task has bound a
 * channel for that peer, and as channel data afterwards. Incoming data arrives over a queue that
 * the receiving side reads. Two timer tasks, started at creation, repeat the allocation and
 * permission refreshes. Nonce, permissions and lifetime sit behind one mutex, which senders,
 * timers and closing take in turn; channel bindings and the client have mutexes of their own.
 */
#include "turn/client/relay_conn.h"

#include "logs/log.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "stun/error_code.h"
#include "stun/fingerprint.h"
#include "turn/proto/chandata.h"
#include "turn/proto/channum.h"
#include "turn/proto/data.h"
#include "turn/proto/lifetime.h"
#include "turn/proto/peeraddr.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace tavrin::turn::client::relay_conn {

namespace {
constexpr const char* TARGET = "turn::client::relay_conn";
// The level is a bare enumerator name, so RLOG(Debug, ...) logs at Level::Debug under TARGET.
#define RLOG(level, ...) TLOG_AT(::tavrin::logs::Level::level, TARGET, fmt::format(__VA_ARGS__))

using error::Error;
using Kind = error::Error::Kind;
using binding::ChannelBindState;
using periodic_timer::TimerIdRefresh;
using permission::Permission;
using permission::PermissionStatus;
using runtime::SocketAddr;
// A TURN permission lapses after 300 seconds. Refreshes at 120 and 240 seconds both fall inside
// that time, so one failed round still leaves another before the permission ends.
constexpr auto PERMISSION_REFRESH = std::chrono::seconds(120);
// No timer watches this age: send_to() compares it with the binding's refreshed_at when a datagram
// goes out, and starts a refresh only if it is exceeded.
constexpr auto BINDING_REFRESH = std::chrono::seconds(300);
// Counts all tries, the first included, so a request is sent at most three times. Only
// ErrTryAgain, which check_response() returns for a 438, leads to another try.
constexpr int MAX_ATTEMPTS = 3;

using runtime::locked;

// The error's kind does not survive this step: callers of the connection see Other and can tell
// causes apart only by the text.
runtime::ConnError conn_error(const Error& e) { return runtime::ConnError::io(runtime::IoErrorKind::Other, e.display()); }

// Answers connect(), recv() and send(), which name no peer; data here moves through send_to() and
// recv_from(), where each datagram has its own address.
runtime::ConnError not_applicable() { return runtime::ConnError::io(runtime::IoErrorKind::Other, "Not applicable"); }

// The setters are borrowed pointers, so the attributes they point to must live until this returns.
// A failure in the STUN layer is wrapped in the client's Error so that callers pass on a single
// error type.
std::expected<stun::Message, Error> build(std::span<const stun::Setter* const> setters) {
  auto m = stun::Message::build(setters);
  if (!m) return std::unexpected(Error(m.error()));
  return std::move(*m);
}

const char* timer_name(TimerIdRefresh id) { return id == TimerIdRefresh::Alloc ? "Alloc" : "Perms"; }

}  // namespace

// The state that a connection shares with its timer tasks. It is reached through the mutex in
// relay_state_, and its coroutines expect the caller to hold that lock until they finish, since
// they read and replace the nonce, the permissions and the lifetime across suspension points.
class RelayConnInternal {
 public:
  RelayConnInternal(SharedObserver client, RelayConnConfig c)
      : turn_client(std::move(client)),
        relayed_addr(c.relayed_addr),
        binding_table(std::move(c.binding_table)),
        integrity_key(std::move(c.integrity_key)),
        current_nonce(std::move(c.current_nonce)),
        granted_lifetime(c.granted_lifetime) {}

  SharedObserver turn_client;
  SocketAddr relayed_addr;
  permission::PermissionMap permission_map;
  SharedBindingManager binding_table;
  stun::MessageIntegrity integrity_key;
  // Replaced when a 438 response brings a new one; the next request built from this state then
  // carries it.
  stun::Nonce current_nonce;
  // What the server last granted, and also what the next timed refresh asks for.
  std::chrono::nanoseconds granted_lifetime;

  boost::asio::awaitable<std::expected<std::size_t, Error>> send_to(std::span<const std::uint8_t> buf, SocketAddr peer);
  boost::asio::awaitable<std::expected<std::size_t, Error>> send_channel_data(std::span<const std::uint8_t> buf,
                                                                              std::uint16_t number);
  boost::asio::awaitable<std::expected<void, Error>> create_permissions(const std::vector<SocketAddr>& addrs);
  boost::asio::awaitable<std::expected<void, Error>> refresh_allocation(std::chrono::nanoseconds lifetime,
                                                                        bool dont_wait);
  boost::asio::awaitable<std::expected<void, Error>> refresh_permissions();
  void set_nonce_from_msg(const stun::Message& msg);
  boost::asio::awaitable<void> on_timeout(TimerIdRefresh id);

  // An error response as the error it stands for; 438 takes the new nonce and asks for a retry.
  std::expected<void, Error> check_response(const stun::Message& msg) {
    // Every class but an error response counts as success here. An error response whose code
    // cannot be read is reported by its message type alone.
    if (msg.type().cls != stun::MessageClass::ErrorResponse) return {};
    stun::ErrorCodeAttribute code;
    if (!code.get_from(msg)) return std::unexpected(Error::other(msg.type().to_string()));
    // The nonce is stored before ErrTryAgain is returned, so a caller only has to build its
    // request again. Another code, say 403 with the reason Forbidden, ends the attempt with a text
    // that closes in "(error 403: Forbidden)".
    if (code.code == 438) {
      set_nonce_from_msg(msg);
      return std::unexpected(Error(Kind::ErrTryAgain));
    }
    return std::unexpected(Error::other(fmt::format("{} (error {}: {})", msg.type().to_string(), code.code, code.reason)));
  }
};

namespace {

// Runs one ChannelBind transaction. Nonce and key come by value because the task runs without the
// lock on the connection's state, where the nonce may be replaced in the meantime.
boost::asio::awaitable<std::expected<void, Error>> bind(SharedObserver client, SocketAddr peer, std::uint16_t number,
                                                        stun::Nonce nonce, stun::MessageIntegrity integrity) {
  std::optional<std::expected<stun::Message, Error>> msg;  // built with the client locked
  std::string server;
  {
    auto c = co_await locked(*client);
    const auto user = (*c)->username();
    const auto realm = (*c)->realm();
    const auto tid = stun::TransactionIdSetter::random();
    const stun::MessageType type{stun::Method::ChannelBind, stun::MessageClass::Request};
    const proto::peeraddr::PeerAddress pa{peer.ip, peer.port};
    const proto::channum::ChannelNumber cn{number};
    const stun::Fingerprint fp;
    // Order matters in STUN: the integrity value covers the attributes before it, and the
    // fingerprint has to be the last one.
    const std::vector<const stun::Setter*> list{&tid, &type, &pa, &cn, &user, &realm, &nonce, &integrity, &fp};
    msg = build(list);
    server = (*c)->turn_server_addr();
  }
  if (!*msg) co_return std::unexpected(msg->error());
  RLOG(Debug, "UDPConn.bind call PerformTransaction 1");
  auto c = co_await locked(*client);
  auto res = co_await (*c)->perform_transaction(**msg, server, false);
  if (!res) co_return std::unexpected(res.error());
  if (res->err) co_return std::unexpected(*res->err);
  // An error response also lands here, whatever its code, and becomes ErrUnexpectedResponse.
  // bind_task() relies on that kind to tell a server's refusal from a transaction that got no
  // usable answer.
  if (res->msg.type() != stun::MessageType{stun::Method::ChannelBind, stun::MessageClass::SuccessResponse}) {
    co_return std::unexpected(Error(Kind::ErrUnexpectedResponse));
  }
  RLOG(Debug, "channel binding successful: {} {}", peer, number);
  co_return std::expected<void, Error>{};
}

// Binds a channel in the background and records the outcome in the table. It owns copies or shared
// pointers of all it uses, so it can outlast the send_to() call that started it.
boost::asio::awaitable<void> bind_task(SharedObserver client, SharedBindingManager table, SocketAddr peer,
                                       std::uint16_t number, stun::Nonce nonce, stun::MessageIntegrity integrity,
                                       bool refresh) {
  auto r = co_await bind(std::move(client), peer, number, std::move(nonce), std::move(integrity));
  auto t = co_await locked(*table);
  auto* b = t->get_by_addr(peer);
  // The table was unlocked during the transaction. If the peer's entry has gone, or has been
  // created again under another number, this result does not belong to it and is dropped.
  if (b == nullptr || b->channel_number != number) co_return;
  if (r) {
    if (refresh) b->refreshed_at = std::chrono::steady_clock::now();
    b->bind_state = ChannelBindState::Ready;
    co_return;
  }
  // A refused binding stays in the table as Failed, and send_to() then keeps using Send
  // indications for that peer, because it starts a bind only from Idle or from an aged Ready.
  // After other errors the entry is deleted, so the next datagram creates a new one and tries
  // again.
  if (r.error().kind() == Kind::ErrUnexpectedResponse) {
    b->bind_state = ChannelBindState::Failed;
  } else {
    t->delete_by_addr(peer);
  }
  if (refresh) {
    RLOG(Warn, "bind() for refresh failed: {}", r.error());
  } else {
    RLOG(Warn, "bind() failed: {}", r.error());
  }
}

// Sleeps for one period, refreshes, and repeats until stopped. The shared pointer keeps the state
// alive even if the connection object goes first.
boost::asio::awaitable<void> timer_task(runtime::Receiver<std::monostate> stop_rx,
                                        std::shared_ptr<runtime::Mutex<RelayConnInternal>> state, TimerIdRefresh id,
                                        std::chrono::nanoseconds period) {
  for (;;) {
    auto r = co_await runtime::race(runtime::sleep(std::chrono::duration_cast<runtime::Clock::duration>(period)),
                                    stop_rx.recv());
    // Index 1 means the stop channel answered, which happens when close() drops its sender. A
    // sleep that fails ends the task too, as going on would refresh without any pause.
    if (r.index() == 1 || !std::get<0>(r)) co_return;
    // The lock is taken after the sleep and released at the end of each round, so datagrams can be
    // sent while the timer waits.
    auto s = co_await locked(*state);
    co_await s->on_timeout(id);
  }
}

// The permission refresh on a state already locked; `state` keeps the locked mutex alive.
boost::asio::awaitable<void> refresh_permissions_holding(std::shared_ptr<runtime::Mutex<RelayConnInternal>> state,
                                                         runtime::MutexGuard<RelayConnInternal> held) {
  (void)state;
  // Goes through on_timeout() to get the same retries after a 438 and the same logging as a timed
  // refresh.
  co_await held->on_timeout(TimerIdRefresh::Perms);
}

}  // namespace

// Sends one datagram to a peer and returns the payload's size. The first one to a peer waits for
// the permission transaction, but none waits for a channel to be bound.
boost::asio::awaitable<std::expected<std::size_t, Error>> RelayConnInternal::send_to(std::span<const std::uint8_t> buf,
                                                                                     SocketAddr peer) {
  auto perm = permission_map.find(peer);
  if (!perm) {
    perm = std::make_shared<Permission>();
    permission_map.insert(peer, perm);
  }
  // A peer already permitted leaves at once. Otherwise the loop asks the server, and a second or
  // third try uses the nonce that the 438 before it supplied.
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    if (perm->state() != PermissionStatus::Idle) break;
    const std::vector<SocketAddr> one(1, peer);
    auto r = co_await create_permissions(one);
    if (r) {
      perm->set_state(PermissionStatus::Permitted);
      // A retry after 438 had removed the entry: the permission now held is the one to keep.
      if (!permission_map.find(peer)) permission_map.insert(peer, perm);
      break;
    }
    // The entry goes after any failure, so the timed refresh does not ask for a permission that
    // was never granted. The local pointer keeps the object for a further try.
    permission_map.remove(peer);
    // A 438 on the third try is returned as an error too; without that test the loop would end and
    // the datagram would leave with no permission.
    if (r.error().kind() != Kind::ErrTryAgain || attempt + 1 == MAX_ATTEMPTS) co_return std::unexpected(r.error());
  }

  ChannelBindState state{};
  std::uint16_t number = 0;
  std::chrono::steady_clock::time_point refreshed_at;
  {
    auto t = co_await locked(*binding_table);
    auto* b = t->get_by_addr(peer);
    if (b == nullptr) {
      auto created = t->create(peer);
      if (created) b = *created;
    }
    if (b != nullptr) {
      // These copies hold the state from before the changes below, and they decide how this
      // datagram travels. From Idle the entry becomes Requested while the copy stays Idle, so the
      // data goes in a Send indication. For a binding refreshed 301 seconds ago the entry becomes
      // Refreshing while the copy stays Ready, so the data still uses the channel.
      state = b->bind_state;
      number = b->channel_number;
      refreshed_at = b->refreshed_at;
      // Marked under the table's lock, before the task starts, so that the next datagram finds
      // Requested and does not start a second bind.
      if (state == ChannelBindState::Idle) b->bind_state = ChannelBindState::Requested;
      const bool stale = state == ChannelBindState::Ready &&
                         std::chrono::steady_clock::now() - refreshed_at > BINDING_REFRESH;
      if (stale) b->bind_state = ChannelBindState::Refreshing;
      if (state == ChannelBindState::Idle || stale) {
        // The last argument is false for a first bind and true for a refresh; only a refresh makes
        // the task set refreshed_at anew.
        runtime::spawn(bind_task(turn_client, binding_table, peer, number, current_nonce, integrity_key,
                                 state != ChannelBindState::Idle));
      }
    } else {
      // No number is free: the data still reaches the peer in a Send indication.
      state = ChannelBindState::Failed;
    }
  }

  if (state == ChannelBindState::Ready || state == ChannelBindState::Refreshing) {
    co_return co_await send_channel_data(buf, number);
  }
  const auto tid = stun::TransactionIdSetter::random();
  // An indication gets no response, so it is written directly instead of through a transaction,
  // and it carries no user name, realm or integrity.
  const stun::MessageType type{stun::Method::Send, stun::MessageClass::Indication};
  const proto::data::Data data{std::vector<std::uint8_t>(buf.begin(), buf.end())};
  const proto::peeraddr::PeerAddress pa{peer.ip, peer.port};
  const stun::Fingerprint fp;
  const std::vector<const stun::Setter*> list{&tid, &type, &data, &pa, &fp};
  auto msg = build(list);
  if (!msg) co_return std::unexpected(msg.error());
  auto c = co_await locked(*turn_client);
  const auto server = (*c)->turn_server_addr();
  auto w = co_await (*c)->write_to(msg->raw(), server);
  if (!w) co_return std::unexpected(w.error());
  // Counts the caller's bytes, not the larger STUN message around them: a payload of 100 bytes
  // returns 100.
  co_return buf.size();
}

boost::asio::awaitable<std::expected<std::size_t, Error>> RelayConnInternal::send_channel_data(
    std::span<const std::uint8_t> buf, std::uint16_t number) {
  proto::chandata::ChannelData cd;
  cd.data.assign(buf.begin(), buf.end());
  cd.number = proto::channum::ChannelNumber{number};
  // Builds the framed packet in cd.raw, which is what gets written, so number and data must be set
  // before it.
  cd.encode();
  auto c = co_await locked(*turn_client);
  const auto server = (*c)->turn_server_addr();
  auto w = co_await (*c)->write_to(cd.raw, server);
  if (!w) co_return std::unexpected(w.error());
  co_return buf.size();
}

// Asks for permissions for all given peers in one request, with one peer address attribute each.
// Both send_to() and the permission refresh use it, and both handle ErrTryAgain by calling it
// again.
boost::asio::awaitable<std::expected<void, Error>> RelayConnInternal::create_permissions(
    const std::vector<SocketAddr>& addrs) {
  std::optional<std::expected<stun::Message, Error>> msg;  // built with the client locked
  {
    auto c = co_await locked(*turn_client);
    const auto user = (*c)->username();
    const auto realm = (*c)->realm();
    const auto tid = stun::TransactionIdSetter::random();
    const stun::MessageType type{stun::Method::CreatePermission, stun::MessageClass::Request};
    std::vector<proto::peeraddr::PeerAddress> peers;
    peers.reserve(addrs.size());
    for (const auto& a : addrs) peers.emplace_back(a.ip, a.port);
    const stun::Fingerprint fp;
    std::vector<const stun::Setter*> list{&tid, &type};
    // Pointers are taken only once the vector is complete; growth after that point would leave
    // them dangling.
    for (const auto& p : peers) list.push_back(&p);
    list.insert(list.end(), {&user, &realm, &current_nonce, &integrity_key, &fp});
    msg = build(list);
  }
  if (!*msg) co_return std::unexpected(msg->error());
  auto c = co_await locked(*turn_client);
  const auto server = (*c)->turn_server_addr();
  RLOG(Debug, "UDPConn.createPermissions call PerformTransaction 1");
  auto res = co_await (*c)->perform_transaction(**msg, server, false);
  if (!res) co_return std::unexpected(res.error());
  if (res->err) co_return std::unexpected(*res->err);
  co_return check_response(res->msg);
}

// Asks the server to set the allocation's lifetime. With dont_wait it returns once the request is
// out and reads no response, which is how close() uses it; otherwise the granted lifetime replaces
// the stored one.
boost::asio::awaitable<std::expected<void, Error>> RelayConnInternal::refresh_allocation(
    std::chrono::nanoseconds lifetime, bool dont_wait) {
  auto c = co_await locked(*turn_client);
  const auto user = (*c)->username();
  const auto realm = (*c)->realm();
  const auto tid = stun::TransactionIdSetter::random();
  const stun::MessageType type{stun::Method::Refresh, stun::MessageClass::Request};
  const proto::lifetime::Lifetime lt{lifetime};
  const stun::Fingerprint fp;
  const std::vector<const stun::Setter*> list{&tid, &type, &lt, &user, &realm, &current_nonce, &integrity_key, &fp};
  auto msg = build(list);
  if (!msg) co_return std::unexpected(msg.error());
  RLOG(Debug, "send refresh request (dont_wait={})", dont_wait);
  const auto server = (*c)->turn_server_addr();
  auto res = co_await (*c)->perform_transaction(*msg, server, dont_wait);
  if (!res) co_return std::unexpected(res.error());
  if (dont_wait) {
    RLOG(Debug, "refresh request sent");
    co_return std::expected<void, Error>{};
  }
  RLOG(Debug, "refresh request sent, and waiting response");
  if (res->err) co_return std::unexpected(*res->err);
  if (auto ok = check_response(res->msg); !ok) co_return ok;
  proto::lifetime::Lifetime granted;
  if (auto got = granted.get_from(res->msg); !got) co_return std::unexpected(Error(got.error()));
  // Asking for 0 would end the allocation: the lifetime in force stays.
  if (granted.duration <= std::chrono::nanoseconds::zero()) co_return std::unexpected(Error(Kind::ErrLifetimeZero));
  // The server may grant another value than was asked. If it answers 600 seconds with 300, the
  // next refresh asks for 300.
  granted_lifetime = granted.duration;
  RLOG(Debug, "updated lifetime: {} seconds",
       std::chrono::duration_cast<std::chrono::seconds>(granted_lifetime).count());
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<std::expected<void, Error>> RelayConnInternal::refresh_permissions() {
  // With no peers there is nothing to ask, and an empty list counts as success without any
  // traffic.
  const auto addrs = permission_map.addrs();
  if (addrs.empty()) {
    RLOG(Debug, "no permission to refresh");
    co_return std::expected<void, Error>{};
  }
  auto r = co_await create_permissions(addrs);
  if (r) {
    // ErrTryAgain is passed up without an error in the log, since on_timeout() will usually repeat
    // the call with the new nonce.
    RLOG(Debug, "refresh permissions successful");
  } else if (r.error().kind() != Kind::ErrTryAgain) {
    RLOG(Error, "fail to refresh permissions: {}", r.error());
  }
  co_return r;
}

void RelayConnInternal::set_nonce_from_msg(const stun::Message& msg) {
  // Parsed into a local first, so a 438 without a readable nonce leaves the present one in place.
  stun::Nonce n;
  if (n.get_from(msg)) {
    current_nonce = std::move(n);
    RLOG(Debug, "refresh allocation: 438, got new nonce.");
  } else {
    RLOG(Warn, "refresh allocation: 438 but no nonce.");
  }
}

// Runs one refresh with its retries. A failure ends in the log and is not returned, so the timer
// task goes on and tries again a period later.
boost::asio::awaitable<void> RelayConnInternal::on_timeout(TimerIdRefresh id) {
  RLOG(Debug, "refresh timer {} expired", timer_name(id));
  std::expected<void, Error> r;
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    // g++ 12 miscompiles a co_await inside a conditional expression: each branch awaits on its own.
    if (id == TimerIdRefresh::Alloc) {
      r = co_await refresh_allocation(granted_lifetime, false);
    } else {
      r = co_await refresh_permissions();
    }
    if (r || r.error().kind() != Kind::ErrTryAgain) break;
  }
  if (!r) {
    if (id == TimerIdRefresh::Alloc) {
      RLOG(Warn, "refresh allocation failed");
    } else {
      RLOG(Warn, "refresh permissions failed");
    }
  }
}

// Sets up the shared state and starts both timers. A granted lifetime of 600 seconds gives an
// allocation refresh every 300.
std::shared_ptr<RelayConn> RelayConn::create(SharedObserver client, RelayConnConfig config) {
  std::shared_ptr<RelayConn> conn(new RelayConn());
  RLOG(Debug, "initial lifetime: {} seconds",
       std::chrono::duration_cast<std::chrono::seconds>(config.granted_lifetime).count());
  conn->relayed_addr_ = config.relayed_addr;
  // Half the lifetime: the refresh comes with half of it still left. Allocate refuses a lifetime of 0.
  conn->alloc_period_ = config.granted_lifetime / 2;
  conn->read_rx_ = config.read_rx;
  conn->binding_table_ = config.binding_table;
  // The config is moved from here, so the fields the connection keeps for itself are copied out
  // above. The state has to exist before the timers start, because each task takes a pointer to
  // it.
  conn->relay_state_ = std::make_shared<runtime::Mutex<RelayConnInternal>>(std::move(client), std::move(config));
  conn->start_timer(conn->refresh_alloc_timer_, TimerIdRefresh::Alloc, conn->alloc_period_);
  RLOG(Debug, "refresh_alloc_timer started");
  conn->start_timer(conn->refresh_perms_timer_, TimerIdRefresh::Perms, PERMISSION_REFRESH);
  RLOG(Debug, "refresh_perms_timer started");
  return conn;
}

RelayConn::~RelayConn() = default;

void RelayConn::start_timer(Timer& t, TimerIdRefresh id, std::chrono::nanoseconds period) {
  // A timer that holds a stop sender is already running; a second task would double its refreshes.
  if (t.stop_tx) return;
  auto [tx, rx] = runtime::channel<std::monostate>(1);
  t.stop_tx.emplace(std::move(tx));
  runtime::spawn(timer_task(std::move(rx), relay_state_, id, period));
}

boost::asio::awaitable<runtime::ConnResult<void>> RelayConn::connect(runtime::SocketAddr) {
  co_return std::unexpected(not_applicable());
}

boost::asio::awaitable<runtime::ConnResult<std::size_t>> RelayConn::recv(std::span<std::uint8_t>) {
  co_return std::unexpected(not_applicable());
}

boost::asio::awaitable<runtime::ConnResult<std::size_t>> RelayConn::send(std::span<const std::uint8_t>) {
  co_return std::unexpected(not_applicable());
}

boost::asio::awaitable<runtime::ConnResult<std::pair<std::size_t, runtime::SocketAddr>>> RelayConn::recv_from(
    std::span<std::uint8_t> buf) {
  // The queue stays locked while waiting, so concurrent callers receive one after another.
  auto rx = co_await locked(*read_rx_);
  auto item = co_await rx->recv();
  if (!item) {
    // A cancelled wait is reported as Interrupted, apart from the other failures, which tell the
    // caller that the connection is closed.
    if (item.error() == runtime::Errc::Aborted) {
      co_return std::unexpected(runtime::ConnError::io(runtime::IoErrorKind::Interrupted, "receive cancelled"));
    }
    co_return std::unexpected(
        runtime::ConnError::io(runtime::IoErrorKind::ConnectionAborted, Error(Kind::ErrAlreadyClosed).display()));
  }
  // The datagram has already left the queue, so one that does not fit is lost, not truncated: 1500
  // bytes for a buffer of 1200 give InvalidInput and copy nothing.
  if (item->inbound_bytes.size() > buf.size()) {
    co_return std::unexpected(
        runtime::ConnError::io(runtime::IoErrorKind::InvalidInput, Error(Kind::ErrShortBuffer).display()));
  }
  std::copy(item->inbound_bytes.begin(), item->inbound_bytes.end(), buf.begin());
  co_return std::pair{item->inbound_bytes.size(), item->peer_address};
}

boost::asio::awaitable<runtime::ConnResult<std::size_t>> RelayConn::send_to(std::span<const std::uint8_t> data,
                                                                            runtime::SocketAddr target) {
  // Held for the whole send, including a permission transaction, so sends on one connection run
  // one at a time and do not overlap a refresh.
  auto s = co_await locked(*relay_state_);
  auto r = co_await s->send_to(data, target);
  if (!r) co_return std::unexpected(conn_error(r.error()));
  co_return *r;
}

boost::asio::awaitable<runtime::ConnResult<void>> RelayConn::close() {
  // Dropping the senders wakes the sleeping timer tasks and ends them.
  refresh_alloc_timer_.stop_tx.reset();
  refresh_perms_timer_.stop_tx.reset();
  auto s = co_await locked(*relay_state_);
  // A lifetime of 0 asks the server to end the allocation. No response is awaited, and a failure
  // is only logged, so closing reports success either way.
  auto r = co_await s->refresh_allocation(std::chrono::seconds(0), true);
  if (!r) RLOG(Debug, "closing: {}", r.error());
  co_return runtime::ConnResult<void>{};
}

// Takes the lock before spawning and hands the guard to the task, so when this returns the refresh
// already owns the state and a later send_to() waits for it to finish.
boost::asio::awaitable<runtime::Task<void>> RelayConn::start_permission_refresh() {
  auto held = co_await locked(*relay_state_);
  co_return runtime::spawn(refresh_permissions_holding(relay_state_, std::move(held)));
}

// Gives a snapshot that a bind task may change right after the table is unlocked; nullopt means
// the peer has no entry.
boost::asio::awaitable<std::optional<binding::ChannelBindState>> RelayConn::bind_state(runtime::SocketAddr peer) {
  auto t = co_await locked(*binding_table_);
  auto* b = t->get_by_addr(peer);
  if (b == nullptr) co_return std::nullopt;
  co_return b->bind_state;
}

}  // namespace tavrin::turn::client::relay_conn
