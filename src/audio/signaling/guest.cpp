/*
 * Takes a guest from a room code to a connected peer, with a WebSocket carrying the messages
 * exchanged with the host. join_task runs guest_join, which repeats guest_attempt as long as it
 * reports NotConnected; an error ends the join at once. An attempt waits for the host's offer,
 * answers it, and then exchanges candidates while a timer polls the peer's state. The peer is
 * found in the node's session under the host's id, which also addresses the candidates that come
 * in later. join_task turns a final failure into a log record and an event for the application.
 */
#include "audio/signaling/guest.h"

#include "audio/webrtc/registry.h"
#include "lib/panic_hook.h"
#include "logs/log.h"
#include "net/ws_client.h"
#include "runtime/race.h"
#include "runtime/time.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tavrin::audio::signaling {

namespace {

constexpr const char* GUEST_TARGET = "audio::signaling";
using Outcome = std::expected<AttemptOutcome, error::AppError>;

// Gives the race in guest_attempt a candidate branch even after the channel has ended. A closed
// branch sleeps until the race cancels it; if it returned its error at once, it would win round
// after round and the loop would spin.
boost::asio::awaitable<std::expected<CandidateInit, runtime::Errc>> next_candidate(runtime::Receiver<CandidateInit>& rx,
                                                                                   bool open) {
  if (open) {
    auto got = co_await rx.recv();
    co_return got;
  }
  co_await runtime::sleep_until_cancelled();
  co_return std::unexpected(runtime::Errc::Aborted);
}

// The counterpart of next_candidate for the socket: once reading has ended, it waits to be
// cancelled instead of reporting the same end again.
boost::asio::awaitable<std::expected<net::WsEvent, net::WsError>> next_event(net::WsClient& ws, bool open) {
  if (open) {
    auto got = co_await ws.next();
    co_return got;
  }
  co_await runtime::sleep_until_cancelled();
  co_return std::unexpected(net::WsError{net::WsError::Kind::Aborted, "read aborted"});
}

// The peer connection registered under `key` in the node's session.
boost::asio::awaitable<std::shared_ptr<webrtc::Connection>> peer_connection(const std::string& node_id,
                                                                            const std::string& key) {
  // The result is null when there is no session, its lock cannot be had or the key is unknown.
  // Otherwise the caller gets shared ownership, so the connection can still be asked for its state
  // after the session has dropped the peer.
  auto session = webrtc::registry::get(node_id);
  if (!session) co_return nullptr;
  auto peers = co_await session->peers.lock();
  if (!peers) co_return nullptr;
  const auto found = (*peers)->find(key);
  if (found == (*peers)->end()) co_return nullptr;
  co_return found->second->connection;
}

// A missing or unfamiliar reason keeps the general text; the reason itself is not copied into the
// error.
error::AppError refusal(const InMsg& msg) {
  std::string_view why = "rejected by room";
  if (msg.reason == "no-host") why = "room not found";
  if (msg.reason == "password") why = "wrong password";
  return error::AppError::stream(fmt::format("signaling: {}", why));
}

}  // namespace

// One attempt on its own socket. NotConnected means that another attempt may succeed, an error
// that guest_join must stop. The inputs are held by reference across every suspension, so the
// caller keeps them alive until the attempt ends.
boost::asio::awaitable<Outcome> guest_attempt(const GuestInputs& in) {
  auto address = guest_address(in.base, in.room_code, in.password_hash);
  if (!address) co_return std::unexpected(address.error());
  net::WsOptions options;
  options.connect_timeout = in.timings.connect_limit;
  options.extra_root_certificates = in.extra_root_certificates;
  auto opened = co_await net::WsClient::connect(std::move(*address), std::move(options));
  if (!opened) co_return std::unexpected(socket_error(opened.error()));
  net::WsClient& ws = **opened;

  std::string host_id;
  std::string offer;
  // Fixed once before the loop, so other messages do not extend the wait: with the default 20 s, a
  // message after 15 s leaves 5 s for the offer.
  const auto offer_deadline = runtime::Clock::now() + in.timings.offer_limit;
  for (;;) {
    // A host that never offers (or a service that never relays) ends the attempt at the limit.
    auto ready = co_await runtime::race(ws.next(), runtime::sleep_until(offer_deadline));
    if (ready.index() == 1) {
      TLOG_INFO_AT(GUEST_TARGET, "no offer from the host in time");
      co_return AttemptOutcome::NotConnected;
    }
    auto& event = std::get<0>(ready);
    if (!event) {
      // The end of the socket can arrive as an error or as an event, and both allow another
      // attempt. Other socket errors end the join.
      if (event.error().kind == net::WsError::Kind::Closed) co_return AttemptOutcome::NotConnected;
      co_return std::unexpected(socket_error(event.error()));
    }
    if (event->kind == net::WsEvent::Kind::Closed) co_return AttemptOutcome::NotConnected;
    auto msg = parse_msg(*event);
    if (!msg) continue;
    if (msg->type == "error") co_return std::unexpected(refusal(*msg));
    // Candidates that come before the offer are dropped here, as there is no peer yet to take
    // them. An offer without a peer id or description is passed over too.
    if (msg->type == "offer" && msg->peer_id && msg->sdp) {
      host_id = std::move(*msg->peer_id);
      offer = std::move(*msg->sdp);
      break;
    }
  }

  // host_id is copied rather than moved because it is needed again for the lookup and for each
  // remote candidate.
  auto answer = co_await in.peers.accept_offer_trickle(in.node_id, host_id, std::move(offer), in.opus_bitrate,
                                                       in.opus_application);
  if (!answer) co_return std::unexpected(answer.error());
  const auto connection = co_await peer_connection(in.node_id, host_id);
  OutMsg reply;
  reply.type = "answer";
  reply.peer_id = answer->guest_peer_id;
  reply.sdp = std::move(answer->sdp);
  const auto sent = co_await send_msg(ws, reply);
  if (!sent) co_return std::unexpected(sent.error());

  // The time counts from the sent answer and is checked only on ticks, so the attempt ends at the
  // first tick at or after the deadline.
  const auto deadline = runtime::Clock::now() + in.timings.connect_deadline;
  runtime::Interval ticks(in.timings.tick);
  // Three separate flags, because the sources end independently: when reading has ended, local
  // candidates are still sent and the peer may still connect.
  bool candidates_open = true;
  bool socket_open = true;
  bool socket_writable = true;
  for (;;) {
    auto ready = co_await runtime::race(ticks.tick(), next_candidate(answer->candidates, candidates_open),
                                        next_event(ws, socket_open));
    if (ready.index() == 0) {
      // A peer the session already dropped (failed or closed) reads as closed.
      const auto state = connection ? connection->state() : webrtc::ConnectionState::Closed;
      if (state == webrtc::ConnectionState::Connected) break;
      if (state == webrtc::ConnectionState::Failed || state == webrtc::ConnectionState::Closed)
        co_return AttemptOutcome::NotConnected;
      if (runtime::Clock::now() >= deadline) {
        // connection is not null here, since a null one was read as Closed above.
        co_await connection->close();
        co_return AttemptOutcome::NotConnected;
      }
    } else if (ready.index() == 1) {
      auto& candidate = std::get<1>(ready);
      if (!candidate) {
        candidates_open = false;
        continue;
      }
      // Named, never a temporary of the co_await: g++ 12 can end its life twice.
      const OutMsg out = OutMsg::of_candidate(*candidate);
      if (!socket_writable) continue;
      const auto delivered = co_await send_msg(ws, out);
      if (!delivered) {
        // The socket is gone, and with it the candidates still to come: a new attempt on a new
        // socket has a chance this one no longer has.
        socket_writable = false;
        socket_open = false;
        // The peer may have connected since the last tick. The attempt then goes on without the
        // socket, and the next tick sees the state.
        if (connection && connection->state() != webrtc::ConnectionState::Connected) {
          co_await connection->close();
          co_return AttemptOutcome::NotConnected;
        }
      }
    } else {
      auto& event = std::get<2>(ready);
      if (!event || event->kind == net::WsEvent::Kind::Closed) {
        socket_open = false;
        continue;
      }
      auto msg = parse_msg(*event);
      // From here on only candidates matter; even an error message from the service is passed
      // over.
      if (!msg || msg->type != "candidate") continue;
      auto candidate = candidate_init(*msg);
      if (!candidate) continue;
      auto added = co_await in.peers.add_remote_candidate(in.node_id, host_id, std::move(*candidate));
      // One refused candidate does not end the attempt, as another may still lead to a connection.
      if (!added) TLOG_WARN_AT(GUEST_TARGET, "add remote candidate", logs::field("error", added.error()));
    }
  }
  if (socket_writable) {
    (void)co_await ws.close(0);  // no code, no reason
  }
  co_return AttemptOutcome::Connected;
}

boost::asio::awaitable<std::expected<void, error::AppError>> guest_join(GuestInputs in) {
  // Attempts follow each other without a pause. With the default limits, a host that never offers
  // holds the join for at least 3 × 20 s.
  for (int attempt = 1; attempt <= JOIN_ATTEMPTS; ++attempt) {
    auto outcome = co_await guest_attempt(in);
    if (!outcome) co_return std::unexpected(outcome.error());
    if (*outcome == AttemptOutcome::Connected) co_return std::expected<void, error::AppError>{};
    TLOG_INFO_AT(GUEST_TARGET, "join attempt failed, retrying", logs::field("attempt", attempt));
  }
  co_return std::unexpected(error::AppError::stream(fmt::format("could not connect after {} attempts", JOIN_ATTEMPTS)));
}

boost::asio::awaitable<void> join_task(GuestInputs in) {
  // Copied before the inputs are moved away, for use in the event below.
  const std::string node_id = in.node_id;
  auto joined = co_await guest_join(std::move(in));
  if (joined) co_return;
  const std::string shown = joined.error().display();
  TLOG_ERROR_AT("commands", fmt::format("signaling guest: {}", shown));
  // Without an application handle the failure is only logged.
  const commands::SharedAppHandle* app = lib::APP_HANDLE.get();
  if (app && *app) {
    try {
      (void)(*app)->emit(ERROR_EVENT, nlohmann::json{{"error", shown}, {"nodeId", node_id}});
    } catch (...) {  // a node id that is not UTF-8 cannot be written: the event is dropped
    }
  }
}

}  // namespace tavrin::audio::signaling
