/*
 * Plays the signaling service over WebSocket, with one coroutine per connection. serve records the
 * upgrade request, registers a host's room or announces a guest, then runs read_loop and
 * write_loop side by side. read_loop passes each message to State::relay, which puts it in the
 * other peer's outbox for that peer's write_loop to send. The record and the fault switches are
 * shared with test threads under the mutex; the rooms and peers belong to the server's thread and
 * have no lock. Once a peer is recorded, every way out of serve goes through its finish step.
 */
#include "tests/support/fake_signaling.h"

#include "runtime/use_tuple.h"
#include "tests/support/server_thread.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace tavrin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
using runtime::use_tuple;
// Without permessage-deflate, as the clients offer none.
using Ws = websocket::stream<net::stream::AnyStream&, false>;

// One open socket as the relay sees it. Used on the server's thread only.
struct Peer {
  // Stays valid because connections are only ever appended.
  std::size_t index = 0;  // into the record's connections
  std::string role;
  std::string room;
  std::string join_id;  // a guest's
  std::deque<std::string> outbox;
  // Set only while write_loop runs; before that, pushed messages simply wait in the outbox.
  asio::steady_timer* wake = nullptr;
  std::optional<std::size_t> drop_after;  // a host's
  std::size_t sent = 0;
  bool gone = false;

  // Cancelling the timer ends write_loop's sleep. If the loop is in the middle of a write, the
  // cancel does nothing and the loop finds the message when it next looks at the outbox.
  void push(std::string text) {
    if (gone) return;
    outbox.push_back(std::move(text));
    if (wake) wake->cancel();
  }
};

struct Room {
  std::string password_hash;
  std::shared_ptr<Peer> host;
  // Weak, so a guest that left keeps its entry but can't be locked, and relay drops what the host
  // sends it.
  std::map<std::string, std::weak_ptr<Peer>> guests;  // by join id
};

// Splits without percent-decoding. A key with no "=" gets an empty value and a repeated key keeps
// its last one: "role=host&x" gives role "host" and x "".
std::map<std::string, std::string> query_params(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

std::optional<std::string> SignalingConnection::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

struct FakeSignaling::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  SignalingRecord record;                       // guarded by mutex
  std::optional<std::size_t> drop_hosts_after;  // guarded by mutex
  bool close_guests = false;                    // guarded by mutex
  bool black_hole = false;                      // guarded by mutex
  // The relay itself: the server's thread only.
  std::map<std::string, Room> rooms;
  std::uint64_t next_join = 1;

  template <typename F>
  void update(F&& f) {
    std::lock_guard lock(mutex);
    f(record);
    changed.notify_all();
  }

  // What a message from `from` makes the service send on.
  void relay(const std::shared_ptr<Peer>& from, const std::string& text) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and is dropped by the next line.
    nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) return;
    const auto found = rooms.find(from->room);
    if (found == rooms.end()) return;
    Room& room = found->second;
    const std::string type = msg["type"];
    if (from->role == "host") {
      // The first test silences a host whose room has been taken over by a newer one.
      if (room.host != from || !msg.contains("joinId") || !msg["joinId"].is_string()) return;
      const auto guest = room.guests.find(msg["joinId"].get<std::string>());
      if (guest == room.guests.end()) return;
      auto to = guest->second.lock();
      if (!to) return;
      // The join id is an address between host and service only. A host's offer with joinId
      // "join-1" reaches that guest without the field, and the guest's answer gets it added on the
      // way back.
      msg.erase("joinId");
      if (type == "offer" || type == "candidate") to->push(msg.dump());
    } else if (room.host && (type == "answer" || type == "candidate")) {
      // Overwrites any joinId the guest wrote, so the host sees the id the service assigned.
      msg["joinId"] = from->join_id;
      room.host->push(msg.dump());
    }
  }
};

namespace {

asio::awaitable<void> write_loop(std::shared_ptr<FakeSignaling::State> state, Ws& ws, std::shared_ptr<Peer> peer) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor);
  peer->wake = &wake;
  // The timer dies with this frame: whoever ends the loop, the peer must not point at it after.
  struct Unhook {
    Peer& p;
    ~Unhook() { p.wake = nullptr; }
  } unhook{*peer};
  for (;;) {
    while (peer->outbox.empty()) {
      // An expiry that never comes makes this a sleep until someone cancels the timer.
      wake.expires_at(asio::steady_timer::time_point::max());
      co_await wake.async_wait(use_tuple);
      if (peer->gone) co_return;
      // When read_loop ends first, operator|| cancels this wait, which looks the same as a wake-up
      // from push(). The cancellation state tells the two apart; without it the loop would go back
      // to sleep.
      const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
      if (cancel.cancelled() != asio::cancellation_type::none) co_return;
    }
    // Moved into a local because the bytes must stay alive until the write completes.
    std::string text = std::move(peer->outbox.front());
    peer->outbox.pop_front();
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    (void)n;
    if (ec) break;
    ++peer->sent;
    // Checked after the send, so the last allowed message still goes out: with a limit of 2, the
    // second is written and then the connection is closed.
    if (peer->drop_after && peer->sent >= *peer->drop_after) break;
  }
  // Closes the layer below without a WebSocket close frame, so the client sees a lost connection,
  // not an orderly goodbye.
  ws.next_layer().layer().close();
  (void)state;
}

asio::awaitable<void> read_loop(std::shared_ptr<FakeSignaling::State> state, Ws& ws, std::shared_ptr<Peer> peer) {
  beast::flat_buffer in;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(in, use_tuple);
    (void)n;
    if (ec) co_return;
    std::string text(static_cast<const char*>(in.data().data()), in.size());
    // Without this the next message would be appended to the one just handled.
    in.consume(in.size());
    // Recorded before it is relayed, so whatever the other side has received is already in the
    // record.
    state->update([&](SignalingRecord& r) { r.connections[peer->index].received.push_back(text); });
    state->relay(peer, text);
  }
}

asio::awaitable<void> serve(std::shared_ptr<FakeSignaling::State> state, net::stream::AnyStream& next) {
  beast::flat_buffer buffer;
  // Through a parser, as the HTTP fake reads: one read operation for all of them.
  http::request_parser<http::string_body> parser;
  auto [rec, rn] = co_await http::async_read(next, buffer, parser, use_tuple);
  (void)rn;
  if (rec) co_return;
  http::request<http::string_body> req = parser.release();
  // Requests that are not WebSocket upgrades are dropped without an answer or an entry in the
  // record.
  if (!websocket::is_upgrade(req)) co_return;

  SignalingConnection conn;
  const std::string target(req.target());
  const auto q = target.find('?');
  const std::string path = target.substr(0, q);
  conn.query = q == std::string::npos ? std::string() : target.substr(q + 1);
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    conn.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  auto params = query_params(conn.query);
  // Needs a room code after "/ws/" and a known role: "/ws/ABC?role=host" is room "ABC", while
  // "/ws/" alone is refused. A refused address is still recorded, with an empty role and room.
  const bool addressed =
      path.starts_with("/ws/") && path.size() > 4 && (params["role"] == "host" || params["role"] == "guest");
  if (addressed) {
    conn.role = params["role"];
    conn.room = path.substr(4);
  }
  auto peer = std::make_shared<Peer>();
  peer->role = conn.role;
  peer->room = conn.room;
  bool close_guest = false;
  {
    // Index and entry are taken under one lock so that they match. The fault switches are read
    // here once, so later changes leave this connection alone. The counters rise before the
    // upgrade is answered.
    std::lock_guard lock(state->mutex);
    peer->index = state->record.connections.size();
    state->record.connections.push_back(conn);
    if (conn.role == "host") {
      ++state->record.hosts_connected;
      peer->drop_after = state->drop_hosts_after;
    }
    if (conn.role == "guest") ++state->record.guests_connected;
    close_guest = state->close_guests;
    state->changed.notify_all();
  }

  Ws ws(next);
  auto [aec] = co_await ws.async_accept(req, use_tuple);
  const auto finish = [&] {
    peer->gone = true;
    if (peer->wake) peer->wake->cancel();
    auto room = state->rooms.find(peer->room);
    // The host comparison matters after a takeover: when the old host leaves, the room already
    // belongs to the new one and must stay.
    if (peer->role == "host" && room != state->rooms.end() && room->second.host == peer) state->rooms.erase(room);
    state->update([&](SignalingRecord& r) { r.connections[peer->index].ended = true; });
  };
  if (aec || !addressed) {
    finish();
    co_return;
  }
  if (peer->role == "guest" && close_guest) {
    const websocket::close_reason reason(websocket::close_code::normal);
    co_await ws.async_close(reason, use_tuple);
    finish();
    co_return;
  }

  if (peer->role == "host") {
    // A new host takes the room over; guests of the old one stay where they are.
    state->rooms[peer->room] = Room{params["passwordHash"], peer, {}};
    // Zero needs its own case, as write_loop checks the limit only after it has sent something.
    if (peer->drop_after && *peer->drop_after == 0) {
      next.layer().close();
      finish();
      co_return;
    }
  } else {
    const auto room = state->rooms.find(peer->room);
    // finish removes the room along with its host, so a guest that comes after the host has left
    // gets this error too.
    if (room == state->rooms.end() || !room->second.host) {
      peer->push(R"({"type":"error","reason":"no-host"})");
    } else if (room->second.password_hash != params["passwordHash"]) {
      peer->push(R"({"type":"error","reason":"password"})");
    } else {
      // The counter is shared by all rooms, so a join id is never used twice.
      peer->join_id = fmt::format("join-{}", state->next_join++);
      room->second.guests[peer->join_id] = peer;
      room->second.host->push(nlohmann::json{{"type", "join"}, {"joinId", peer->join_id}}.dump());
    }
  }
  // The first loop to end cancels the other, and execution goes on only when both are done. That
  // is what lets them share ws and peer from this frame.
  co_await (read_loop(state, ws, peer) || write_loop(state, ws, peer));
  finish();
}

}  // namespace

FakeSignaling::FakeSignaling(std::optional<ServerCertificate> tls)
    : state_(std::make_shared<State>()), secure_(tls.has_value()), server_(std::make_unique<ServerThread>(tls)) {
  server_->start([state = state_, server = server_.get()](tcp::socket socket) -> asio::awaitable<void> {
    bool hole = false;
    {
      std::lock_guard lock(state->mutex);
      hole = state->black_hole;
      if (hole) ++state->record.black_holed;
      state->changed.notify_all();
    }
    // The socket stays in this coroutine's frame while it waits, which keeps the TCP connection
    // open but silent; returning at once would close it, and the client would see an error instead
    // of a hang.
    if (hole) {
      const auto executor = co_await asio::this_coro::executor;
      asio::steady_timer forever(executor, std::chrono::hours(24));
      co_await forever.async_wait(use_tuple);
      co_return;
    }
    auto connection = co_await server->open(std::move(socket));
    if (!connection) co_return;
    co_await serve(state, connection->stream);
  });
}

FakeSignaling::~FakeSignaling() { server_->stop(); }

std::string FakeSignaling::base() const {
  return secure_ ? fmt::format("wss://localhost:{}", server_->port())
                 : fmt::format("ws://127.0.0.1:{}", server_->port());
}

void FakeSignaling::drop_hosts_after(std::optional<std::size_t> messages) {
  std::lock_guard lock(state_->mutex);
  state_->drop_hosts_after = messages;
}

void FakeSignaling::close_guests_at_once(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->close_guests = on;
}

void FakeSignaling::black_hole(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->black_hole = on;
}

SignalingRecord FakeSignaling::record() const {
  std::lock_guard lock(state_->mutex);
  return state_->record;
}

// done is called with the mutex held, so it must look only at its argument: calling record() from
// it would deadlock. It is also tried once before any waiting.
bool FakeSignaling::wait_until(const std::function<bool(const SignalingRecord&)>& done,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->record); });
}

}  // namespace tavrin::testing
