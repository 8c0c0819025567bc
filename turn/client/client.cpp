/*
 * Runs a TURN client over one packet connection. create resolves the servers and builds the shared
 * tables, listen starts the receive task, and allocate obtains the relayed address; listen has to
 * come before allocate, because the receive task delivers the answers. A request is registered in
 * the transaction map, sent, and awaited until the task finds its transaction id there. Data from
 * peers goes the other way, through a bounded queue that the RelayConn reads. The tables have
 * locks of their own, so the receive task can work while allocate holds the client's lock.
 */
#include "turn/client/client.h"

#include "logs/log.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "stun/error_code.h"
#include "stun/fingerprint.h"
#include "turn/proto/chandata.h"
#include "turn/proto/data.h"
#include "turn/proto/lifetime.h"
#include "turn/proto/peeraddr.h"
#include "turn/proto/relayaddr.h"
#include "turn/proto/reqtrans.h"
#include "vnet/native_net.h"

#include <fmt/ranges.h>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace tavrin::turn::client {

namespace {
constexpr const char* TARGET = "turn::client";
#define CLOG(level, ...) TLOG_AT(::tavrin::logs::Level::level, TARGET, fmt::format(__VA_ARGS__))

using error::Error;
using Kind = error::Error::Kind;
using runtime::SocketAddr;
using transaction::Transaction;
using transaction::TransactionResult;

using runtime::locked;

// The local address decides the family: a socket bound to IPv4 asks for an IPv4 server address.
// The result is returned as text in the form of SocketAddr::to_string, which handle_inbound later
// compares with the sender's address.
boost::asio::awaitable<std::expected<std::string, Error>> resolve(vnet::Net& net, runtime::PacketConn& conn,
                                                                  const std::string& text) {
  CLOG(Debug, "resolving {}", text);
  auto local = conn.local_addr();
  if (!local) co_return std::unexpected(Error(local.error()));
  auto addr = co_await net.resolve(text, local->ip.is_v4());
  if (!addr) co_return std::unexpected(Error(addr.error()));
  co_return addr->to_string();
}

// What the receive task works on: copies, so that it never waits for the client's state.
struct Receiver {
  std::shared_ptr<runtime::PacketConn> conn;
  std::string stun_server_addr;
  std::string turn_server_addr;
  bool reliable = false;
  transaction::SharedTransactionMap tr_map;
  // Holds no sender until allocate succeeds, and again none after termination.
  ReadChTx read_ch_tx;
  relay_conn::SharedBindingManager binding_mgr;
  runtime::CancelToken cancel_token;
  std::shared_ptr<std::atomic<std::uint64_t>> discarded;

  // Queues one datagram for the RelayConn without waiting, so a slow reader cannot hold up the
  // receive loop. When the queue is full the datagram is dropped with a warning and the call still
  // succeeds, as UDP delivery allows. With no sender in place it fails with ErrAlreadyClosed.
  boost::asio::awaitable<std::expected<void, Error>> handle_inbound_relay_conn(std::span<const std::uint8_t> data,
                                                                               SocketAddr peer) {
    auto tx = co_await locked(*read_ch_tx);
    CLOG(Debug, "read_ch_tx_opt = {}", tx->has_value());
    if (!tx->has_value()) co_return std::unexpected(Error(Kind::ErrAlreadyClosed));
    CLOG(Debug, "try_send data = [{}], from = {}", fmt::join(data, ", "), peer);
    // The bytes are copied because the span points into the receive buffer, which the next
    // datagram overwrites.
    auto sent = (**tx).try_send(relay_conn::InboundData{{data.begin(), data.end()}, peer});
    if (!sent) CLOG(Warn, "receive buffer full");
    co_return std::expected<void, Error>{};
  }

  // Requests are refused, Data indications are queued for the reader, and other indications are
  // accepted without effect. What remains is a success or error response, which goes to the
  // transaction that waits for it; an error response is delivered like a success, and the caller
  // inspects its class.
  boost::asio::awaitable<std::expected<void, Error>> handle_stun_message(std::span<const std::uint8_t> data,
                                                                         SocketAddr from) {
    auto msg = stun::Message::decode(data);
    if (!msg) co_return std::unexpected(Error(msg.error()));
    const auto cls = msg->type().cls;
    if (cls == stun::MessageClass::Request) {
      co_return std::unexpected(Error::other(
          fmt::format("{} : {}", error::kind_name(Kind::ErrUnexpectedStunrequestMessage), msg->to_string())));
    }
    if (cls == stun::MessageClass::Indication) {
      if (msg->type().method == stun::Method::Data) {
        proto::peeraddr::PeerAddress peer;
        if (auto r = peer.get_from(*msg); !r) co_return std::unexpected(Error(r.error()));
        proto::data::Data payload;
        if (auto r = payload.get_from(*msg); !r) co_return std::unexpected(Error(r.error()));
        const SocketAddr peer_addr{peer.ip, peer.port};
        CLOG(Debug, "data indication received from {}", peer_addr);
        (void)co_await handle_inbound_relay_conn(payload.bytes, peer_addr);
      }
      co_return std::expected<void, Error>{};
    }
    const auto key = transaction::transaction_key(msg->transaction_id());
    auto map = co_await locked(*tr_map);
    // Removing the entry lets the first answer win. A repeated response, or one that arrives after
    // the wait was given up, finds no entry and is ignored.
    auto tr = map->remove(key);
    if (!tr) {
      CLOG(Debug, "no transaction for {}", msg->to_string());
      co_return std::expected<void, Error>{};
    }
    tr->stop_rtx_timer();
    TransactionResult res;
    res.retries = tr->retries();
    res.msg = std::move(*msg);
    res.from = from;
    // The raw bytes carry the user name: only their length is logged.
    if (!co_await tr->write_result(std::move(res))) CLOG(Debug, "no listener for msg.raw ({} bytes)", data.size());
    co_return std::expected<void, Error>{};
  }

  boost::asio::awaitable<std::expected<void, Error>> handle_channel_data(std::span<const std::uint8_t> data) {
    proto::chandata::ChannelData cd;
    cd.raw.assign(data.begin(), data.end());
    if (auto r = cd.decode(); !r) co_return std::unexpected(r.error());
    std::optional<SocketAddr> peer;
    {
      // The address is copied out under the lock because the pointer refers into the table. The
      // lock is released before the data is queued.
      auto mgr = co_await locked(*binding_mgr);
      if (auto* b = mgr->find_by_number(cd.number.number)) peer = b->peer_address;
    }
    if (!peer) co_return std::unexpected(Error(Kind::ErrChannelBindNotFound));
    CLOG(Trace, "channel data received from {} (ch={})", *peer, cd.number.number);
    (void)co_await handle_inbound_relay_conn(cd.data, *peer);
    co_return std::expected<void, Error>{};
  }

  // Sorts a datagram by source and then by content. One from a foreign source over UDP is dropped
  // as a success, so it does not count as discarded; an error return makes receive_task count it.
  boost::asio::awaitable<std::expected<void, Error>> handle_inbound(std::span<const std::uint8_t> data,
                                                                    SocketAddr from) {
    const auto from_text = from.to_string();
    // Over UDP anyone can reach the socket: only the server speaks for the allocation.
    if (!reliable && from_text != turn_server_addr && from_text != stun_server_addr) {
      CLOG(Trace, "dropped {} bytes from {}: not the TURN server", data.size(), from_text);
      co_return std::expected<void, Error>{};
    }
    if (stun::is_message(data)) co_return co_await handle_stun_message(data, from);
    if (proto::chandata::is_channel_data(data)) co_return co_await handle_channel_data(data);
    // Both remaining cases are errors and differ only in what the log says: something unreadable
    // from the STUN server, or from elsewhere.
    if (!stun_server_addr.empty() && from_text == stun_server_addr) co_return std::unexpected(Error(Kind::ErrNonStunmessage));
    CLOG(Trace, "non-STUN/TURN packect, unhandled");
    co_return std::unexpected(Error::other("neither STUN nor ChannelData"));
  }
};

// Shared by the receive task, on a read failure, and by Client::terminate. The parameters are
// taken by value so that the coroutine frame keeps the objects alive across its suspensions. Each
// lock has a scope of its own, so the two are never held together.
boost::asio::awaitable<void> terminate_with(runtime::CancelToken token, ReadChTx read_ch_tx,
                                            transaction::SharedTransactionMap tr_map,
                                            std::shared_ptr<runtime::PacketConn> conn, bool close_conn) {
  // Cancelling comes first, so the receive loop stops taking in datagrams while the queue and the
  // transactions are taken down.
  token.cancel();
  {
    auto tx = co_await locked(*read_ch_tx);
    // Dropping the sender ends the supply to the relay's reader and makes
    // handle_inbound_relay_conn report ErrAlreadyClosed from here on.
    tx->reset();
  }
  {
    auto map = co_await locked(*tr_map);
    map->close_and_delete_all();
  }
  if (close_conn) (void)co_await conn->close();
}

// Reads until cancelled or until the connection fails. The Receiver is taken by value, so the
// spawned task owns its handles and does not depend on the Client staying alive.
boost::asio::awaitable<void> receive_task(Receiver rx) {
  std::vector<std::uint8_t> buf(RECEIVE_BUFFER_SIZE, 0);
  for (;;) {
    if (rx.cancel_token.is_cancelled()) break;
    auto r = co_await runtime::race(rx.cancel_token.cancelled(), rx.conn->recv_from(buf));
    // Index 0 means that the cancellation won the race, index 1 that the read finished.
    if (r.index() == 0) break;
    auto& got = std::get<1>(r);
    // A read error ends the whole client, connection included, unlike a datagram that cannot be
    // handled.
    if (!got) {
      CLOG(Debug, "exiting read loop: {}", got.error());
      co_await terminate_with(rx.cancel_token, rx.read_ch_tx, rx.tr_map, rx.conn, true);
      co_return;
    }
    const auto [n, from] = *got;
    CLOG(Debug, "received {} bytes of udp from {}", n, from);
    // Cancellation can come while a finished read waits to be resumed. Checking again keeps such a
    // datagram out of tables that are being closed.
    if (rx.cancel_token.is_cancelled()) break;
    auto handled = co_await rx.handle_inbound(std::span(buf).first(n), from);
    if (rx.cancel_token.is_cancelled()) break;
    // Anyone can forge the server's source address on UDP, and a server may send what we do not
    // understand: a datagram that cannot be used is never a reason to drop the allocation.
    if (!handled) {
      // fetch_add returns the value before the addition, so the 1 makes the logged count include
      // this datagram. Relaxed order is enough for a counter that guards no other data.
      const auto count = rx.discarded->fetch_add(1, std::memory_order_relaxed) + 1;
      CLOG(Debug, "discarded {} bytes from {} ({} so far): {}", n, from, count, handled.error());
    }
  }
  CLOG(Debug, "exiting read loop");
}

std::expected<stun::Message, Error> build(std::span<const stun::Setter* const> setters) {
  auto m = stun::Message::build(setters);
  if (!m) return std::unexpected(Error(m.error()));
  return std::move(*m);
}

}  // namespace

// The integrity given here is provisional: allocate replaces it once the server has named its
// realm.
ClientInternal::ClientInternal(std::shared_ptr<runtime::PacketConn> conn, std::string password)
    : password_(std::move(password)), integrity_(stun::MessageIntegrity::short_term("")), conn_(std::move(conn)) {}

// Sends raw bytes with no transaction behind them, so nothing is repeated and no answer is
// awaited. Text that does not parse as an address fails before anything is sent.
boost::asio::awaitable<std::expected<std::size_t, Error>> ClientInternal::write_to(std::span<const std::uint8_t> data,
                                                                                   std::string to) {
  auto addr = SocketAddr::parse(to);
  if (!addr) co_return std::unexpected(Error(error::AddrParseError{.socket = true}));
  auto n = co_await conn_->send_to(data, *addr);
  if (!n) co_return std::unexpected(Error(n.error()));
  co_return *n;
}

// Registers the request, sends it and waits for the receive task to deliver the answer. Over UDP
// the retransmission timer repeats it; over a reliable connection it is sent once and the wait is
// limited. With ignore_result the call returns an empty result after sending. A server that stays
// silent may show up in the result's err field, so callers check that as well as the return value.
boost::asio::awaitable<std::expected<TransactionResult, Error>> ClientInternal::perform_transaction(
    const stun::Message& msg, std::string to, bool ignore_result) {
  const auto key = transaction::transaction_key(msg.transaction_id());
  Transaction tr(key, {msg.raw().begin(), msg.raw().end()}, to, rto_ms_, ignore_result);
  // The receiving end is taken now because the transaction is moved into the map below.
  auto result_rx = tr.take_result_rx();
  CLOG(Trace, "start {} transaction {} to {}", msg.type().to_string(), key, to);
  {
    // The entry goes in before the send: an answer can arrive while the send is still suspended,
    // and it would otherwise find no transaction.
    auto map = co_await locked(*tr_map_);
    map->insert(std::move(tr));
  }
  auto addr = SocketAddr::parse(to);
  if (!addr) co_return std::unexpected(Error(error::AddrParseError{.socket = true}));
  if (auto sent = co_await conn_->send_to(msg.raw(), *addr); !sent) {
    auto map = co_await locked(*tr_map_);
    // Nothing went out, so no answer will come to remove the entry.
    map->remove(key);
    co_return std::unexpected(Error(sent.error()));
  }
  if (!reliable_) {
    auto map = co_await locked(*tr_map_);
    // The entry is looked up again because a fast answer may already have removed it, in which
    // case there is nothing to repeat.
    if (auto* t = map->find(key)) t->start_rtx_timer(conn_, tr_map_);
  }
  if (ignore_result) {
    // A reliable connection has no retransmission timer that could deal with the entry later, so
    // it is removed here. An answer that still arrives is logged and ignored.
    if (reliable_) {
      auto map = co_await locked(*tr_map_);
      map->remove(key);
    }
    co_return TransactionResult{};
  }
  if (!result_rx) co_return std::unexpected(Error(Kind::ErrWaitForResultOnNonResultTransaction));
  std::expected<TransactionResult, runtime::Errc> got = std::unexpected(runtime::Errc::Closed);
  if (reliable_) {
    // Without retransmissions nothing else would end the wait for a silent server, hence the
    // limit.
    auto timed = co_await runtime::with_timeout(RELIABLE_TRANSACTION_LIMIT, result_rx->recv());
    if (!timed) {
      if (timed.error() == runtime::Errc::TimedOut) {
        auto map = co_await locked(*tr_map_);
        // Once the wait is given up, a late answer must find no entry.
        map->remove(key);
        co_return std::unexpected(Error::other("reliable TURN transaction timed out"));
      }
      // A failure other than the timeout means that the wait was aborted. It is thrown as
      // operation_aborted so that the calling coroutines unwind instead of treating it as an
      // answer from the server.
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    got = std::move(*timed);
  } else {
    got = co_await result_rx->recv();
  }
  if (!got) {
    if (got.error() == runtime::Errc::Aborted) throw boost::system::system_error(boost::asio::error::operation_aborted);
    // The channel closed without a result, as when the client is terminated during the wait.
    co_return std::unexpected(Error(Kind::ErrTransactionClosed));
  }
  co_return std::move(*got);
}

// Resolves the configured servers and assembles the state, but reads nothing from the connection:
// that begins with listen. An empty server address is skipped and stays empty, and a failed lookup
// ends the creation.
boost::asio::awaitable<std::expected<std::shared_ptr<Client>, Error>> Client::create(ClientConfig config) {
  auto net = config.vnet;
  if (net && net->is_virtual()) CLOG(Warn, "vnet is enabled");
  if (!net) net = std::make_shared<vnet::NativeNet>(co_await boost::asio::this_coro::executor);

  auto state = std::unique_ptr<ClientInternal>(new ClientInternal(config.conn, std::move(config.password)));
  if (!config.stun_server_addr.empty()) {
    auto r = co_await resolve(*net, *config.conn, config.stun_server_addr);
    if (!r) co_return std::unexpected(r.error());
    CLOG(Debug, "stunServ: {}", *r);
    state->stun_server_addr_ = *r;
  }
  if (!config.turn_server_addr.empty()) {
    auto r = co_await resolve(*net, *config.conn, config.turn_server_addr);
    if (!r) co_return std::unexpected(r.error());
    CLOG(Debug, "turnServ: {}", *r);
    state->turn_server_addr_ = *r;
  }
  // Each table is a shared object with its own lock, because the receive task, the Client and the
  // RelayConn hold on to them independently.
  state->tr_map_ = std::make_shared<runtime::Mutex<transaction::TransactionMap>>();
  state->binding_mgr_ = std::make_shared<runtime::Mutex<binding::BindingManager>>();
  state->read_ch_tx_ = std::make_shared<runtime::Mutex<std::optional<runtime::Sender<relay_conn::InboundData>>>>();
  // Zero means that the caller chose no timeout, and the default is used.
  state->rto_ms_ = config.rto_ms == 0 ? DEFAULT_RTO_MS : config.rto_ms;
  state->reliable_ = config.reliable;
  state->username_ = stun::Username(std::move(config.username));
  state->realm_ = stun::Realm(std::move(config.realm));
  state->software_ = stun::Software(std::move(config.software));

  std::shared_ptr<Client> client(new Client());
  // These handles are copied before state is moved away below. They let terminate work without
  // client_internal_, whose lock allocate may be holding while it waits for a server.
  client->conn_ = state->conn_;
  client->tr_map_ = state->tr_map_;
  client->read_ch_tx_ = state->read_ch_tx_;
  client->cancel_token_ = state->cancel_token_;
  client->turn_server_addr_ = state->turn_server_addr_;
  client->client_internal_ =
      std::make_shared<runtime::Mutex<std::unique_ptr<relay_conn::RelayConnObserver>>>(std::move(state));
  co_return client;
}

// Holds the client's lock just long enough to copy the handles, then returns without waiting for
// the task. Each call spawns a receive task of its own.
boost::asio::awaitable<std::expected<void, Error>> Client::listen() {
  auto g = co_await locked(*client_internal_);
  // The mutex stores a RelayConnObserver pointer; create put a ClientInternal there, which is what
  // makes this cast valid.
  const auto& s = static_cast<const ClientInternal&>(**g);
  runtime::spawn(receive_task(Receiver{s.conn_, s.stun_server_addr_, s.turn_server_addr_, s.reliable_, s.tr_map_,
                                       s.read_ch_tx_, s.binding_mgr_, s.cancel_token_, discarded_}));
  co_return std::expected<void, Error>{};
}

// Makes an Allocate exchange in two steps: a request without credentials draws out the server's
// realm and nonce, and a second one is signed with them. The result is a RelayConn that reads from
// the queue opened here.
boost::asio::awaitable<std::expected<std::shared_ptr<relay_conn::RelayConn>, Error>> Client::allocate() {
  // Held until the queue is in place, so a second allocate called meanwhile waits and then sees
  // the sender in the check below.
  auto g = co_await locked(*client_internal_);
  auto& s = static_cast<ClientInternal&>(**g);
  {
    auto tx = co_await locked(*s.read_ch_tx_);
    CLOG(Debug, "allocate check: read_ch_tx_opt = {}", tx->has_value());
    if (tx->has_value()) co_return std::unexpected(Error(Kind::ErrOneAllocateOnly));
  }
  const stun::MessageType allocate{stun::Method::Allocate, stun::MessageClass::Request};
  const proto::reqtrans::RequestedTransport transport{proto::reqtrans::PROTO_UDP};
  const stun::Fingerprint fp;

  auto tid1 = stun::TransactionIdSetter::random();
  const std::vector<const stun::Setter*> first{&tid1, &allocate, &transport, &fp};
  auto msg1 = build(first);
  if (!msg1) co_return std::unexpected(msg1.error());
  CLOG(Debug, "client.Allocate call PerformTransaction 1");
  auto res1 = co_await s.perform_transaction(*msg1, s.turn_server_addr_, false);
  if (!res1) co_return std::unexpected(res1.error());
  // A server that never answered is reported as such, not as a missing NONCE.
  if (res1->err) co_return std::unexpected(*res1->err);

  stun::Nonce nonce;
  if (auto r = nonce.get_from(res1->msg); !r) co_return std::unexpected(Error(r.error()));
  stun::Realm realm;
  if (auto r = realm.get_from(res1->msg); !r) co_return std::unexpected(Error(r.error()));
  // The server's realm replaces the configured one, because the long-term key is derived from user
  // name, realm and password together and both sides must use the same realm.
  s.realm_ = realm;
  s.integrity_ = stun::MessageIntegrity::long_term(s.username_.text, s.realm_.text, s.password_);

  // A 438 carries a fresh nonce: the request is repeated with it (a nonce can go stale between the two
  // requests, or the answer come from a server thread that never issued it).
  std::optional<stun::Message> answer;
  // One regular attempt plus the allowed repeats. The loop ends early on success, on an error
  // other than 438, or on a 438 without a nonce. If the repeats run out, the last 438 stays in
  // answer and is reported below.
  for (int attempt = 0; attempt < ALLOCATE_STALE_NONCE_RETRIES + 1; ++attempt) {
    // Each attempt is a new transaction, so an answer to the earlier one cannot be taken for this
    // one.
    auto tid2 = stun::TransactionIdSetter::random();
    // The order matters: the integrity value covers the attributes before it, and the fingerprint
    // has to come last.
    const std::vector<const stun::Setter*> second{&tid2,     &allocate, &transport,    &s.username_,
                                                  &s.realm_, &nonce,    &s.integrity_, &fp};
    auto msg2 = build(second);
    if (!msg2) co_return std::unexpected(msg2.error());
    CLOG(Debug, "client.Allocate call PerformTransaction 2");
    auto res2 = co_await s.perform_transaction(*msg2, s.turn_server_addr_, false);
    if (!res2) co_return std::unexpected(res2.error());
    if (res2->err) co_return std::unexpected(*res2->err);
    answer = std::move(res2->msg);
    if (answer->type().cls != stun::MessageClass::ErrorResponse) break;
    stun::ErrorCodeAttribute code;
    stun::Nonce fresh;
    if (!code.get_from(*answer) || code.code != 438 || !fresh.get_from(*answer)) break;
    CLOG(Debug, "allocate: 438, repeating with the new nonce");
    nonce = std::move(fresh);
  }
  const auto& resp = *answer;
  if (resp.type().cls == stun::MessageClass::ErrorResponse) {
    stun::ErrorCodeAttribute code;
    if (code.get_from(resp)) {
      co_return std::unexpected(
          Error::other(fmt::format("{} (error {}: {})", resp.type().to_string(), code.code, code.reason)));
    }
    co_return std::unexpected(Error::other(resp.type().to_string()));
  }
  proto::relayaddr::RelayedAddress relayed;
  if (auto r = relayed.get_from(resp); !r) co_return std::unexpected(Error(r.error()));
  proto::lifetime::Lifetime lifetime;
  if (auto r = lifetime.get_from(resp); !r) co_return std::unexpected(Error(r.error()));
  // An allocation that ends at once cannot be kept alive by refreshing it.
  if (lifetime.duration <= std::chrono::nanoseconds::zero()) co_return std::unexpected(Error(Kind::ErrLifetimeZero));

  // The channel is opened only after the server has granted the allocation. A refused attempt
  // therefore leaves the sender cell empty, and allocate can be called again.
  auto [tx, rx] = runtime::channel<relay_conn::InboundData>(INBOUND_QUEUE_CAPACITY);
  {
    auto cell = co_await locked(*s.read_ch_tx_);
    cell->emplace(std::move(tx));
    CLOG(Debug, "allocate: read_ch_tx_opt = {}", cell->has_value());
  }
  // Carries over what later requests for this allocation need: the key, the nonce of the request
  // that was accepted and the lifetime the server granted, which may differ from what a client
  // would expect.
  relay_conn::RelayConnConfig config{
      .relayed_addr = SocketAddr{relayed.ip, relayed.port},
      .integrity_key = s.integrity_,
      .current_nonce = nonce,
      .granted_lifetime = lifetime.duration,
      .binding_table = s.binding_mgr_,
      .read_rx = std::make_shared<runtime::Mutex<runtime::Receiver<relay_conn::InboundData>>>(std::move(rx)),
  };
  { auto unlocked = std::move(g); }
  // The client's lock has been released just above, so client_internal_ is free when the RelayConn
  // receives it.
  co_return relay_conn::RelayConn::create(client_internal_, std::move(config));
}

// Works from the Client's own handles and so does not wait for an allocate in progress; it closes
// that call's transactions instead.
boost::asio::awaitable<void> Client::terminate(bool close_conn) {
  co_await terminate_with(cancel_token_, read_ch_tx_, tr_map_, conn_, close_conn);
}

// Takes the shared state down first and then closes the connection. The result of that close is
// ignored, so this reports success either way.
boost::asio::awaitable<std::expected<void, Error>> Client::close() {
  co_await terminate(false);
  (void)co_await conn_->close();
  co_return std::expected<void, Error>{};
}

// Stops the client but leaves the connection open, for a caller that still uses it.
boost::asio::awaitable<void> Client::cancel() { co_await terminate(false); }

}  // namespace tavrin::turn::client
