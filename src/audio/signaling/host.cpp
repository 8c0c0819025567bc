/*
 * Keeps a room's host connected to the signaling service and serves its guests until aborted.
 * host_loop prepares credentials, admission and request, opens a socket and hands it to
 * host_session, which races the socket, a candidate queue and two timers and handles one event at
 * a time. A join creates a peer and sends its offer, then leaves two spawned tasks behind: one
 * feeds the peer's candidates into the session's queue, the other closes the peer if no answer
 * came in time. The join map belongs to one session, while each join's two flags are shared with
 * its expiry task.
 */
#include "audio/signaling/host.h"

#include "audio/webrtc/registry.h"
#include "auth/tokens.h"
#include "logs/log.h"
#include "runtime/channel.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <utility>

namespace tavrin::audio::signaling {

namespace {

constexpr const char* TARGET = "audio::signaling";
using std::chrono::milliseconds;

// The flags are held by shared pointer because the expiry task can outlive both the map entry and
// the session; copies of a Join therefore see the same flags.
struct Join {
  std::string connection_id;
  std::shared_ptr<std::atomic<bool>> answered;
  std::shared_ptr<std::atomic<bool>> expired = std::make_shared<std::atomic<bool>>(false);
};

using Queued = std::pair<std::string, CandidateInit>;

// Passes one peer's candidates to the session until gathering ends or the session is gone.
boost::asio::awaitable<void> forward_candidates(std::string join_id, runtime::Receiver<CandidateInit> candidates,
                                                runtime::Sender<Queued> queue) {
  for (;;) {
    auto candidate = co_await candidates.recv();
    if (!candidate) co_return;
    if (!queue.try_send(Queued{join_id, std::move(*candidate)})) co_return;
  }
}

// Closes a host peer whose guest never answered.
boost::asio::awaitable<void> expire_unanswered(std::string node_id, std::string connection_id,
                                               std::shared_ptr<std::atomic<bool>> answered,
                                               std::shared_ptr<std::atomic<bool>> expired, milliseconds limit) {
  const auto slept = co_await runtime::sleep(limit);
  if (!slept) co_return;
  // Set before the answered check, so an answered join is marked too and answer_join can erase its
  // entry once the limit has passed.
  expired->store(true);
  if (answered->load()) co_return;
  TLOG_INFO_AT(TARGET, "closing host peer without an answer", logs::field("node", node_id),
               logs::field("peer", connection_id));
  (void)co_await webrtc::registry::disconnect_peer(node_id, connection_id);
}

boost::asio::awaitable<void> ignore_state(webrtc::ConnectionState) { co_return; }

// A host peer whose offer never left: nobody knew of it, so it goes without a word to the page.
boost::asio::awaitable<void> drop_unoffered(std::string node_id, std::string connection_id) {
  // Taking the peer out of the registry comes first; if it is already gone there is nothing left
  // to close here.
  auto peer = co_await webrtc::registry::remove_peer(std::move(node_id), std::move(connection_id));
  if (!peer) co_return;
  // Installed before close(), so a state change caused by closing meets a handler that does
  // nothing.
  peer->connection->on_state(ignore_state);
  co_await peer->connection->close();
}

// Counts entries with neither flag set. With 18 entries of which 3 are answered, 15 count and one
// more join is still admitted.
std::size_t unanswered_joins(const std::map<std::string, Join>& joins) {
  return static_cast<std::size_t>(std::count_if(joins.begin(), joins.end(), [](const auto& entry) {
    return !entry.second.answered->load() && !entry.second.expired->load();
  }));
}

// Only the credential timer of a dashboard room is watched.
boost::asio::awaitable<std::expected<runtime::Clock::time_point, runtime::Errc>> credential_tick(
    runtime::Interval& timer, bool watched) {
  if (watched) {
    auto ticked = co_await timer.tick();
    co_return ticked;
  }
  // Stays pending until the race cancels it. Returning at once would let this branch win each
  // round and spin the session loop for a fixed list.
  co_await runtime::sleep_until_cancelled();
  co_return std::unexpected(runtime::Errc::Aborted);
}

// Turns one join into an offer. A failure before the send drops just this join and keeps the
// session; socket_failed is set only when the offer could not be sent.
boost::asio::awaitable<void> answer_join(net::WsClient& ws, HostInputs& in, std::map<std::string, Join>& joins,
                                         const runtime::Sender<Queued>& queue, const std::string& join_id,
                                         bool& socket_failed) {
  // Settled joins go; a guest flood waits for the ones still open to be answered or to expire.
  std::erase_if(joins, [](const auto& entry) { return entry.second.expired->load(); });
  // With 16 joins open the 17th gets no reply, just a warning in the log, and no peer is created
  // for it.
  if (unanswered_joins(joins) >= MAX_UNANSWERED_JOINS) {
    TLOG_WARN_AT(TARGET, "join ignored: too many unanswered", logs::field("join", join_id));
    co_return;
  }
  // Must run before servers() is read, so a bundle that is due is renewed first. Once due, a
  // failed renewal drops the join even if the old bundle has not expired.
  auto refreshed = co_await in.ice.refresh_dashboard(false);
  if (!refreshed) {
    TLOG_WARN_AT(TARGET, "refresh ICE for join", logs::field("error", refreshed.error()));
    co_return;
  }
  auto servers = in.ice.servers();
  if (!servers) {
    TLOG_WARN_AT(TARGET, "refresh ICE for join", logs::field("error", servers.error()));
    co_return;
  }
  auto offer =
      co_await in.peers.create_offer_trickle(in.node_id, std::move(*servers), in.opus_bitrate, in.opus_application);
  if (!offer) {
    TLOG_WARN_AT(TARGET, "create offer for join", logs::field("error", offer.error()));
    co_return;
  }
  auto answered = std::make_shared<std::atomic<bool>>(false);
  const Join join{offer->connection_id, answered};
  // A repeated join id replaces the entry, so later answers go to the new peer. The earlier peer's
  // expiry task holds its own id and flags and still closes it if unanswered.
  joins[join_id] = join;
  OutMsg msg;
  msg.type = "offer";
  msg.join_id = join_id;
  msg.peer_id = offer->connection_id;
  msg.sdp = std::move(offer->sdp);
  // Sent before the two tasks are spawned, so no candidate can be queued ahead of its offer. On
  // failure the entry and the peer are removed here, as no expiry task exists yet to do it.
  const auto sent = co_await send_msg(ws, msg);
  if (!sent) {
    socket_failed = true;
    joins.erase(join_id);
    co_await drop_unoffered(in.node_id, offer->connection_id);
    co_return;
  }
  (void)runtime::spawn(forward_candidates(join_id, std::move(offer->candidates), queue));
  (void)runtime::spawn(
      expire_unanswered(in.node_id, offer->connection_id, answered, join.expired, in.timings.answer_limit));
}

// Handles answers and candidates for joins in the map. Other types, missing fields and unknown
// join ids are ignored without ending the session.
boost::asio::awaitable<void> handle_message(HostInputs& in, std::map<std::string, Join>& joins, const InMsg& msg) {
  if (msg.type == "answer") {
    if (!msg.join_id || !msg.peer_id || !msg.sdp) co_return;
    const auto found = joins.find(*msg.join_id);
    if (found == joins.end()) co_return;
    // Copied, so nothing refers into the map while the peer step is awaited.
    const Join join = found->second;
    auto applied = co_await in.peers.apply_answer(in.node_id, join.connection_id, *msg.peer_id, *msg.sdp);
    if (!applied) {
      TLOG_WARN_AT(TARGET, "apply answer", logs::field("error", applied.error()));
      co_return;
    }
    // Set only after the answer was applied: a rejected one leaves the join open, so another
    // answer may follow and the expiry task still closes the peer.
    join.answered->store(true);
  } else if (msg.type == "candidate") {
    auto candidate = candidate_init(msg);
    if (!candidate || !msg.join_id) co_return;
    // The answered flag is not checked, so candidates that arrive ahead of the guest's answer are
    // passed on too.
    const auto found = joins.find(*msg.join_id);
    if (found == joins.end()) co_return;
    const std::string connection_id = found->second.connection_id;
    auto added = co_await in.peers.add_remote_candidate(in.node_id, connection_id, std::move(*candidate));
    if (!added) TLOG_WARN_AT(TARGET, "add remote candidate", logs::field("error", added.error()));
  }
}

// One message from the service; true when the session ends.
boost::asio::awaitable<bool> on_socket(net::WsClient& ws, HostInputs& in, std::map<std::string, Join>& joins,
                                       const runtime::Sender<Queued>& queue,
                                       std::expected<net::WsEvent, net::WsError> event) {
  if (!event || event->kind == net::WsEvent::Kind::Closed) co_return true;
  const std::optional<InMsg> msg = parse_msg(*event);
  // A message that does not parse is skipped; the socket stays in use.
  if (!msg) co_return false;
  if (msg->type != "join") {
    co_await handle_message(in, joins, *msg);
    co_return false;
  }
  if (!msg->join_id) co_return false;
  bool socket_failed = false;
  co_await answer_join(ws, in, joins, queue, *msg->join_id, socket_failed);
  co_return socket_failed;
}

// One local candidate of an answered join; true when the session ends.
boost::asio::awaitable<bool> on_candidate(net::WsClient& ws, std::expected<Queued, runtime::Errc> queued) {
  if (!queued) co_return false;  // never closed: the session holds a sender
  const OutMsg out = OutMsg::of_candidate(queued->second, queued->first);
  const auto sent = co_await send_msg(ws, out);
  co_return !sent;
}

// The credential timer: an error only when renewal failed and the credentials have expired.
boost::asio::awaitable<std::expected<void, error::AppError>> on_credential_tick(HostInputs& in) {
  auto refreshed = co_await in.ice.refresh_dashboard(false);
  if (refreshed) co_return refreshed;
  // Not null here: for a fixed list refresh_dashboard returns success, so a failure implies a
  // dashboard source.
  const auto* d = in.ice.dashboard();
  // Expiry itself counts as expired. For a bundle expiring at 900000 ms, a failed renewal at
  // 899999 is a warning, and one at 900000 ends the session.
  if (in.ice.now_ms() >= d->bundle.expiry_ms) co_return refreshed;
  TLOG_WARN_AT(TARGET, "refresh dashboard TURN credentials", logs::field("error", refreshed.error()));
  co_return std::expected<void, error::AppError>{};
}

}  // namespace

std::uint64_t HostIceSource::now_ms() const {
  if (const Dashboard* d = dashboard()) return d->manager->now_ms();
  return auth::now_ms();
}

boost::asio::awaitable<std::expected<void, error::AppError>> HostIceSource::refresh_dashboard(bool force) {
  // Points into source_, so this object must stay in place and keep its Dashboard while the
  // renewal is awaited.
  Dashboard* d = std::get_if<Dashboard>(&source_);
  if (d == nullptr) co_return std::expected<void, error::AppError>{};
  // Due from refresh_ms onward, that moment included; force skips this check but not the one for a
  // fixed list.
  if (!force && now_ms() < d->bundle.refresh_ms) co_return std::expected<void, error::AppError>{};
  auto renewed = co_await d->manager->remote_input_ice_config();
  if (!renewed) co_return std::unexpected(renewed.error());
  d->bundle = std::move(*renewed);
  co_return std::expected<void, error::AppError>{};
}

std::expected<std::vector<webrtc::IceServerConfig>, error::AppError> HostIceSource::servers() const {
  if (const Dashboard* d = dashboard()) {
    if (now_ms() >= d->bundle.expiry_ms)
      return std::unexpected(
          error::AppError::stream("Dashboard input TURN credentials expired before they could be refreshed."));
    // A copy, so the caller may move from its list while the bundle keeps its own for the next
    // join.
    return d->bundle.servers;
  }
  return std::get<std::vector<webrtc::IceServerConfig>>(source_);
}

std::uint32_t backoff_units(std::uint32_t retries) noexcept {
  // Retries 0 to 4 give 1, 2, 4, 8 and 16; from 5 on the shift gives 32, cut to 30. Capping the
  // exponent also keeps the shift below the integer's width, beyond which it is undefined.
  return std::min<std::uint32_t>(1u << std::min<std::uint32_t>(retries, 5), 30);
}

boost::asio::awaitable<std::expected<void, error::AppError>> host_session(net::WsClient& ws, HostInputs& in) {
  // Each socket starts with no joins, so an answer to an offer sent over an earlier socket finds
  // no entry and is ignored.
  std::map<std::string, Join> joins;
  auto queue = runtime::unbounded_channel<Queued>();
  runtime::Sender<Queued>& queue_tx = queue.first;
  runtime::Receiver<Queued>& queue_rx = queue.second;
  // One tick of each timer is consumed before the loop, so the first ping and the first timed
  // renewal do not fall at the very start of the session.
  runtime::Interval ping(in.timings.ping_every);
  runtime::Interval credentials(in.timings.credentials_every);
  (void)co_await ping.tick();
  (void)co_await credentials.tick();
  const bool dashboard = in.ice.is_dashboard();
  for (;;) {
    // The result's index is the argument's position, so this order must match the branches below.
    // Handlers run after the race, one at a time, which is why joins needs no lock; a slow handler
    // also delays pings.
    auto ready =
        co_await runtime::race(ws.next(), queue_rx.recv(), ping.tick(), credential_tick(credentials, dashboard));
    bool ended = false;
    if (ready.index() == 0) {
      ended = co_await on_socket(ws, in, joins, queue_tx, std::move(std::get<0>(ready)));
    } else if (ready.index() == 1) {
      ended = co_await on_candidate(ws, std::move(std::get<1>(ready)));
    } else if (ready.index() == 2) {
      const auto pinged = co_await ws.ping();
      ended = !pinged;
    } else {
      auto renewed = co_await on_credential_tick(in);
      if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    }
    // A closed socket or failed send counts as success; only expired credentials give an error.
    // host_loop reconnects either way.
    if (ended) co_return std::expected<void, error::AppError>{};
  }
}

// Takes the inputs by value so the coroutine owns them for its whole life; sessions borrow them by
// reference, and a renewed bundle carries over to the next connection.
boost::asio::awaitable<void> host_loop(HostInputs in) {
  std::uint32_t retries = 0;
  const auto fail = [&](std::string_view warning, const error::AppError* error) -> milliseconds {
    // Computed before retries is raised, so the first failure waits one unit. With a unit of 1000
    // ms the pauses run 1000, 2000, 4000 and so on up to 30000.
    const milliseconds pause = in.timings.backoff_unit * backoff_units(retries);
    // Stops at the maximum, since wrapping to 0 would drop the pause back to one unit.
    if (retries != std::numeric_limits<std::uint32_t>::max()) ++retries;
    // A null error stands for a connect timeout, which is logged with the limit instead of an
    // error.
    if (error != nullptr) {
      TLOG_WARN_AT(TARGET, warning, logs::field("error", *error), logs::field("delay_ms", pause.count()));
    } else {
      TLOG_WARN_AT(TARGET, warning, logs::field("timeout_ms", in.timings.connect_limit.count()),
                   logs::field("delay_ms", pause.count()));
    }
    return pause;
  };
  for (;;) {
    // A failure here does not stop the connect: the relay servers are needed only when a guest
    // joins, and answer_join checks them again.
    const auto refreshed = co_await in.ice.refresh_dashboard(false);
    if (!refreshed)
      TLOG_WARN_AT(TARGET, "refresh dashboard TURN credentials before signaling connect",
                   logs::field("error", refreshed.error()));

    // Fetched anew on each attempt and left empty for a fixed list, where the address then carries
    // no audience.
    std::optional<auth::RemoteInputSignalingAdmission> admission;
    if (const auto* d = in.ice.dashboard()) {
      auto got = co_await d->manager->remote_input_signaling_ticket(in.room_code);
      if (!got) {
        const auto pause = fail("dashboard signaling admission failed; retrying", &got.error());
        co_await runtime::sleep(pause);
        continue;
      }
      admission = std::move(*got);
    }
    auto address = host_address(in.base, in.room_code, in.password_hash,
                                admission ? std::optional<std::string_view>(admission->audience) : std::nullopt);
    // An address error is carried into request, so both building steps share the failure path
    // below.
    auto request = address ? host_request(std::move(*address), admission, in.ice.now_ms())
                           : std::expected<HostRequest, error::AppError>(std::unexpected(address.error()));
    if (!request) {
      const auto pause = fail("build signaling host request failed; retrying", &request.error());
      co_await runtime::sleep(pause);
      continue;
    }
    net::WsOptions options;
    options.connect_timeout = in.timings.connect_limit;
    options.headers = std::move(request->headers);
    // Copied rather than moved, because the next attempt needs the certificates again.
    options.extra_root_certificates = in.extra_root_certificates;
    auto ws = co_await net::WsClient::connect(std::move(request->address), std::move(options));
    if (!ws) {
      milliseconds pause{};
      if (ws.error().kind == net::WsError::Kind::Timeout) {
        pause = fail("signaling host connect timed out; retrying", nullptr);
      } else {
        const error::AppError error = socket_error(ws.error());
        pause = fail("signaling host connect failed; retrying", &error);
      }
      co_await runtime::sleep(pause);
      continue;
    }
    // Reset once the socket opens, so even a session that ends at once is followed by the fixed
    // reconnect pause, and later failures start again at one unit.
    retries = 0;
    auto ended = co_await host_session(**ws, in);
    // Done before the renewal and the pause, so the old socket is not held open through them.
    ws->reset();  // dropped without a close frame
    if (!ended) TLOG_WARN_AT(TARGET, "signaling host session ended with an error", logs::field("error", ended.error()));
    TLOG_INFO_AT(TARGET, "signaling reconnect");
    // Forced, so a dashboard bundle is renewed after each session even when not due. On failure
    // the old bundle stays and the loop still reconnects.
    const auto renewed = co_await in.ice.refresh_dashboard(true);
    if (!renewed)
      TLOG_WARN_AT(TARGET, "refresh dashboard TURN credentials before signaling reconnect",
                   logs::field("error", renewed.error()));
    co_await runtime::sleep(in.timings.reconnect_pause);
  }
}

}  // namespace tavrin::audio::signaling
