/*
 * Sets up peer connections for the offering and the answering end of a session and moves offers,
 * answers and candidates between them. The trickle functions return the local description at once
 * together with a stream of candidates, while the code functions wait for gathering and pack ids
 * and description into one text. Both ways share the peer construction, and the offering end
 * finishes in apply_answer. The candidate callback has to be registered before the local
 * description is set, because setting it starts the gathering. Peers live in the session's table
 * under the connection id, which both ends use for the same link.
 */
#include "audio/webrtc/handshake.h"

#include "audio/webrtc/channels.h"
#include "audio/webrtc/rtc_link.h"
#include "audio/webrtc_codec/webrtc_codec.h"
#include "auth/cuid2.h"
#include "logs/log.h"
#include "rtc/sdp/session_description.h"
#include "runtime/race.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#ifndef TAVRIN_COLLABORATOR_STUN_HOST
// Default that a build may replace; the environment variable of the same name goes before either
// at run time.
#define TAVRIN_COLLABORATOR_STUN_HOST "stun.l.google.com"
#endif

namespace tavrin::audio::webrtc {

std::vector<IceServerConfig> collaborator_ice_servers() {
  const char* configured = std::getenv("TAVRIN_COLLABORATOR_STUN_HOST");
  // An empty variable counts as unset. The value must be a bare host name, as scheme and port are
  // added below: "h" becomes "stun:h:19302".
  const std::string host = configured != nullptr && *configured != '\0' ? configured : TAVRIN_COLLABORATOR_STUN_HOST;
  return {IceServerConfig{{"stun:" + host + ":19302"}, std::nullopt, std::nullopt}};
}

}  // namespace tavrin::audio::webrtc

namespace tavrin::audio::webrtc::handshake {

namespace asio = boost::asio;
using error::AppError;

namespace {

// Joins the two texts, for example "create offer: " and the cause. The result converts to a Result
// of any value type, so every coroutine here can return it directly.
std::unexpected<AppError> stream_error(std::string_view step, std::string_view cause) {
  return std::unexpected(AppError::stream(std::string(step) + ": " + std::string(cause)));
}

// Named coroutines and named locals in co_await expressions: g++ 12 destroys temporaries there twice.
asio::awaitable<Result<std::shared_ptr<Channel>>> open_channel(PeerConnectionPtr connection, std::string label,
                                                               std::string_view step) {
  // Ordered and reliable: neither a retransmission nor a lifetime limit is set.
  rtc::DataChannelInit init{std::move(label), "", true};
  auto made = co_await connection->create_data_channel(std::move(init));
  if (!made) co_return stream_error(step, made.error());
  std::shared_ptr<Channel> channel = std::make_shared<RtcChannel>(std::move(*made));
  co_return channel;
}

asio::awaitable<void> insert_peer(registry::SharedSession session, std::shared_ptr<session::PeerState> peer) {
  registry::SharedPeer replaced;
  {
    auto peers = co_await session->peers.lock();
    if (!peers) co_return;
    // For a new key this makes an empty slot and `replaced` ends up null; for a known key the old
    // peer is handed over. The key is read before the peer is moved into the slot.
    auto& slot = (**peers)[peer->key];
    replaced = std::exchange(slot, std::move(peer));
  }
  // The replaced peer is released outside the lock.
}

// The rtc connection behind a peer entry; entries are made only by this module.
PeerConnectionPtr rtc_of(const session::PeerState& peer) {
  // Null when the entry holds some other kind of Connection; the callers turn that into an error.
  auto wrapped = std::dynamic_pointer_cast<RtcConnection>(peer.connection);
  return wrapped ? wrapped->rtc() : nullptr;
}

// The connection is taken by reference, here and in set_remote. That holds because callers await
// the call on the spot and keep their own pointer until it is done; starting it and awaiting it
// later could leave the reference dangling.
asio::awaitable<Result<void>> set_local(const PeerConnectionPtr& connection, rtc::Description description) {
  auto set = co_await connection->set_local_description(std::move(description));
  if (!set) co_return stream_error("set local description", set.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> set_remote(const PeerConnectionPtr& connection, rtc::SdpType type, std::string sdp,
                                         std::string_view parse_step) {
  // Parsed only as a check: the result is dropped and the original text is what the connection
  // gets. Bad text is thus reported under the caller's parse step, not as a failure to set the
  // description.
  if (auto parsed = rtc::parse_sdp(sdp); !parsed) co_return stream_error(parse_step, parsed.error());
  rtc::Description description{type, std::move(sdp)};
  auto set = co_await connection->set_remote_description(std::move(description));
  if (!set) co_return stream_error("set remote description", set.error());
  co_return Result<void>{};
}

// Waits for the end of gathering (a closed notice counts as one) at most GATHERING_LIMIT.
asio::awaitable<Result<void>> wait_for_gathering(runtime::OneshotReceiver<std::monostate> done) {
  auto waited = co_await runtime::with_timeout(GATHERING_LIMIT, done.recv());
  // Only the time limit is an error. When the sender is gone without a message, the caller goes on
  // with the candidates the local description has by then.
  if (!waited && waited.error() == runtime::Errc::TimedOut) {
    co_return std::unexpected(AppError::stream("ICE gathering timed out"));
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<PeerConnectionPtr>> new_peer_connection(std::vector<IceServerConfig> servers) {
  rtc::PeerConfiguration config;
  for (IceServerConfig& server : servers) {
    // A STUN server needs no login, so an absent user name or credential is passed on as an empty
    // string.
    config.ice_servers.push_back(
        rtc::IceServer{std::move(server.urls), server.username.value_or(""), server.credential.value_or("")});
  }
  // Candidates are limited to UDP over IPv4; neither IPv6 nor TCP is gathered.
  config.network_types = {ice::network_type::NetworkType::Udp4};
  auto made = co_await rtc::PeerConnection::create(std::move(config));
  if (!made) co_return stream_error("new peer connection", made.error());
  co_return std::move(*made);
}

// Builds the offering end's peer completely before it becomes visible: connection, both channels,
// their handlers and then the table entry. A failure on the way returns before the insertion and
// leaves the table as it was.
asio::awaitable<Result<HostPeer>> new_host_peer(registry::SharedSession session, std::vector<IceServerConfig> servers) {
  // Key of the peer in the table. It travels with the offer and comes back with the answer, which
  // is how apply_answer finds this peer again.
  std::string connection_id = auth::cuid2();
  auto made = co_await new_peer_connection(std::move(servers));
  if (!made) co_return std::unexpected(std::move(made.error()));
  PeerConnectionPtr pc = std::move(*made);
  // Both channels must exist before the caller creates the offer: an offer made without them would
  // have no data section, and the other end could not accept any channel.
  auto audio = co_await open_channel(pc, "audio", "create data channel");
  if (!audio) co_return std::unexpected(std::move(audio.error()));
  auto ctrl = co_await open_channel(pc, "ctrl", "create ctrl channel");
  if (!ctrl) co_return std::unexpected(std::move(ctrl.error()));

  auto connection = std::make_shared<RtcConnection>(pc);
  auto peer = std::make_shared<session::PeerState>(connection_id, connection);
  const std::string& node_id = session->node_id;
  // Wiring returns the sending end of the queue that the send worker serves; it is stored in the
  // peer below so that frames for this peer can be put in.
  auto queue = channels::wire_data_channel(connection_id, node_id, *audio, session, peer->peer_id, peer->send_drops);
  // The cells are filled before the peer enters the table, so whoever finds it there also finds
  // its channels and its queue.
  peer->audio_channel.set(*audio);
  peer->send_queue.set(std::move(queue));
  peer->ctrl_channel.set(*ctrl);
  const session::WebRtcSession& s = *session;
  channels::wire_ctrl_channel(node_id, *ctrl, peer->ping_ms, peer->liveness, peer->name, peer->channels, peer->peer_id,
                              s.local_name, s.channels, s.profile, s.codec);
  // Copied out because the peer itself is moved away in the next statement; the copy is still the
  // cell that the handlers share.
  session::TextCell peer_id = peer->peer_id;
  co_await insert_peer(session, std::move(peer));
  // Wired after the insertion because a failure report removes the entry from the table. If it
  // came first, it would find nothing to remove and the dead peer would be inserted afterwards.
  channels::wire_peer_events(connection, connection_id, node_id, std::move(peer_id), session);
  co_return HostPeer{std::move(connection_id), std::move(pc)};
}

// Builds the answering end's peer. It creates no channels, since those arrive from the offering
// end, and it stores the peer under the id that came with the offer.
asio::awaitable<Result<PeerConnectionPtr>> new_guest_peer(std::string node_id, registry::SharedSession session,
                                                          std::string connection_id) {
  auto made = co_await new_peer_connection(collaborator_ice_servers());
  if (!made) co_return std::unexpected(std::move(made.error()));
  PeerConnectionPtr pc = std::move(*made);
  auto connection = std::make_shared<RtcConnection>(pc);
  auto peer = std::make_shared<session::PeerState>(connection_id, connection);
  // Registered before the caller applies the offer, so that a channel cannot arrive while nobody
  // listens.
  connection->on_data_channel(channels::guest_channel_handler(connection_id, node_id, session, peer->peer_id));
  session::TextCell peer_id = peer->peer_id;
  // The channel handler stores channels in the table entry, so the entry has to be there before
  // the negotiation lets the first one in.
  co_await insert_peer(session, std::move(peer));
  channels::wire_peer_events(connection, std::move(connection_id), std::move(node_id), std::move(peer_id),
                             std::move(session));
  co_return pc;
}

asio::awaitable<Result<TrickleOffer>> create_offer_trickle(std::string node_id, std::vector<IceServerConfig> servers,
                                                           std::uint32_t opus_bitrate,
                                                           graph::OpusApplication opus_application) {
  auto session = registry::get_or_create(node_id, opus_bitrate, opus_application);
  auto host = co_await new_host_peer(std::move(session), std::move(servers));
  if (!host) co_return std::unexpected(std::move(host.error()));
  auto offer = co_await host->connection->create_offer();
  if (!offer) co_return stream_error("create offer", offer.error());
  // Comes before set_local: candidates found before the callback is in place would not reach the
  // stream.
  CandidateReceiver candidates = stream_candidates(host->connection);
  if (auto set = co_await set_local(host->connection, std::move(*offer)); !set) co_return std::unexpected(set.error());
  // Read right after setting, without waiting for gathering, so the text may hold few candidates
  // or none; the receiver supplies the others as they are found.
  auto sdp = co_await local_sdp(host->connection);
  if (!sdp) co_return std::unexpected(std::move(sdp.error()));
  TLOG_INFO("trickle offer ready", logs::field("node", node_id), logs::field("peer", host->connection_id));
  co_return TrickleOffer{std::move(host->connection_id), std::move(*sdp), std::move(candidates)};
}

namespace {

// A guest peer of `connection_id` in the node's session, the offer applied and the answer made
// (not yet set: the caller first chooses how its candidates are gathered).
struct AnsweringPeer {
  PeerConnectionPtr connection;
  rtc::Description answer;
};

// The part that both ways of answering share. The peer is in the table before the offer is
// applied, and the offer has to be applied before an answer can be created from it.
asio::awaitable<Result<AnsweringPeer>> answer_offer(std::string node_id, std::string connection_id,
                                                    std::string offer_sdp, std::uint32_t opus_bitrate,
                                                    graph::OpusApplication opus_application) {
  auto session = registry::get_or_create(node_id, opus_bitrate, opus_application);
  auto made = co_await new_guest_peer(node_id, std::move(session), connection_id);
  if (!made) co_return std::unexpected(std::move(made.error()));
  PeerConnectionPtr pc = std::move(*made);
  // The text came from the other end, so it can fail either the parsing or the setting; the
  // error's step tells the two apart.
  if (auto set = co_await set_remote(pc, rtc::SdpType::Offer, std::move(offer_sdp), "parse offer SDP"); !set) {
    co_return std::unexpected(set.error());
  }
  auto answer = co_await pc->create_answer();
  if (!answer) co_return stream_error("create answer", answer.error());
  AnsweringPeer answering{std::move(pc), std::move(*answer)};
  co_return answering;
}

}  // namespace

asio::awaitable<Result<TrickleAnswer>> accept_offer_trickle(std::string node_id, std::string connection_id,
                                                            std::string offer_sdp, std::uint32_t opus_bitrate,
                                                            graph::OpusApplication opus_application) {
  TLOG_INFO("received trickle offer", logs::field("node", node_id), logs::field("peer", connection_id));
  // The name the answering end gives itself. It is only returned here; the offering end stores it
  // through apply_answer, while the local table keeps using connection_id.
  std::string guest_peer_id = auth::cuid2();
  auto answering = co_await answer_offer(node_id, connection_id, std::move(offer_sdp), opus_bitrate, opus_application);
  if (!answering) co_return std::unexpected(std::move(answering.error()));
  PeerConnectionPtr pc = std::move(answering->connection);
  auto answer = std::move(answering->answer);
  // Possible at this point because answer_offer leaves the answer unset; setting it in the next
  // step starts the gathering.
  CandidateReceiver candidates = stream_candidates(pc);
  if (auto set = co_await set_local(pc, std::move(answer)); !set) co_return std::unexpected(set.error());
  auto sdp = co_await local_sdp(pc);
  if (!sdp) co_return std::unexpected(std::move(sdp.error()));
  TLOG_INFO("trickle answer ready", logs::field("node", node_id), logs::field("peer", connection_id));
  co_return TrickleAnswer{std::move(guest_peer_id), std::move(*sdp), std::move(candidates)};
}

// Reads the description as it stands at the time of the call. The trickle functions call this
// directly after set_local, the code functions only after gathering, when the text includes the
// candidates. Having no description yet is an error.
asio::awaitable<Result<std::string>> local_sdp(PeerConnectionPtr connection) {
  auto description = co_await connection->local_description();
  if (!description) co_return std::unexpected(AppError::stream("no local description"));
  co_return std::move(description->sdp);
}

// Returns a receiver that completes once at the end of gathering, which the connection marks with
// an empty candidate line. Call it before set_local, or that line may already have passed.
runtime::OneshotReceiver<std::monostate> gather_done(const PeerConnectionPtr& connection) {
  auto [tx, rx] = runtime::oneshot<std::monostate>();
  using Slot = std::pair<std::mutex, std::optional<runtime::OneshotSender<std::monostate>>>;
  auto slot = std::make_shared<Slot>();
  slot->second.emplace(std::move(tx));
  connection->on_local_candidate([slot](std::string line) {
    // Real candidates are skipped, since the code functions read them from the local description
    // afterwards.
    if (!line.empty()) return;
    std::optional<runtime::OneshotSender<std::monostate>> sender;
    {
      std::lock_guard lock(slot->first);
      // Taking the sender out leaves the slot empty, so a second empty line finds nothing to send.
      // Sending happens after the lock is released, so nothing woken by it runs under the mutex.
      sender = std::exchange(slot->second, std::nullopt);
    }
    // The result is ignored because the receiver may be gone already, for instance after the time
    // limit.
    if (sender) (void)std::move(*sender).send(std::monostate{});
  });
  // The move is required: a structured binding is not moved implicitly on return.
  return std::move(rx);
}

// Turns the candidate callback into a stream that ends when gathering does. It uses the same
// callback as gather_done, so a connection is given one of the two, not both.
CandidateReceiver stream_candidates(const PeerConnectionPtr& connection) {
  // Unbounded, so that the callback never has to wait for a slow reader.
  auto [tx, rx] = runtime::unbounded_channel<CandidateInit>();
  using Slot = std::pair<std::mutex, std::optional<runtime::Sender<CandidateInit>>>;
  auto slot = std::make_shared<Slot>();
  slot->second.emplace(std::move(tx));
  connection->on_local_candidate([slot](std::string line) {
    // Held across the send as well, so a line and the end of the stream cannot overtake each
    // other. Lines that come after the end find the slot empty and are dropped.
    std::lock_guard lock(slot->first);
    if (line.empty()) {
      slot->second.reset();  // the receiver sees the end of the stream
      return;
    }
    if (slot->second) (void)slot->second->try_send(CandidateInit{std::move(line), "", 0, std::nullopt});
  });
  return std::move(rx);
}

// Last step of the offering end for both ways of signalling. An unknown node or peer gives a
// validation error, whereas a failure of the connection itself gives a stream error.
asio::awaitable<Result<void>> apply_answer(std::string node_id, std::string connection_id, std::string guest_peer_id,
                                           std::string answer_sdp) {
  auto session = registry::get(node_id);
  if (!session) co_return std::unexpected(AppError::validation("no WebRTC session for " + node_id));
  auto peers = co_await session->peers.lock();
  if (!peers) co_return std::unexpected(AppError::validation("no peer " + connection_id + " in session"));
  auto found = (*peers)->find(connection_id);
  if (found == (*peers)->end())
    co_return std::unexpected(AppError::validation("no peer " + connection_id + " in session"));
  // Set before the answer is applied: the handlers share this cell, so events raised once the
  // connection comes up already name the guest instead of the connection id.
  found->second->peer_id->set(guest_peer_id);
  PeerConnectionPtr pc = rtc_of(*found->second);
  if (!pc) co_return stream_error("set remote description", "not a WebRTC peer connection");
  // The table stays locked until the connection has the answer.
  if (auto set = co_await set_remote(pc, rtc::SdpType::Answer, std::move(answer_sdp), "parse answer SDP"); !set) {
    co_return std::unexpected(set.error());
  }
  TLOG_INFO("handshake complete", logs::field("node", node_id), logs::field("peer", connection_id),
            logs::field("guest", guest_peer_id));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> add_remote_candidate(std::string node_id, std::string connection_id,
                                                   CandidateInit candidate) {
  auto session = registry::get(node_id);
  if (!session) co_return std::unexpected(AppError::validation("no WebRTC session for " + node_id));
  // Declared outside the block so that only the lookup runs under the table's lock. The shared
  // pointer keeps the connection alive during the await below even if the peer is removed
  // meanwhile.
  PeerConnectionPtr pc;
  {
    auto peers = co_await session->peers.lock();
    // When the lock was not obtained there is no table to search, and a default iterator merely
    // fills the variable; the next condition tests `peers` first and so does not compare it.
    auto found = peers ? (*peers)->find(connection_id) : decltype((*peers)->end()){};
    if (!peers || found == (*peers)->end()) {
      co_return std::unexpected(AppError::validation("no peer " + connection_id + " in session"));
    }
    pc = rtc_of(*found->second);
  }
  if (!pc) co_return stream_error("add ice candidate", "not a WebRTC peer connection");
  // Only the candidate line is passed on; the other members of CandidateInit are not used.
  auto added = co_await pc->add_ice_candidate(std::move(candidate.candidate));
  if (!added) co_return stream_error("add ice candidate", added.error());
  co_return Result<void>{};
}

// Counts the candidate lines of a description by type, so that the log shows what was gathered
// without showing addresses. One plain host, one ".local" host and one srflx line give "host=2
// mdns=1 srflx=1 relay=0 other=0".
std::string candidate_summary(std::string_view sdp) {
  constexpr std::string_view PREFIX = "a=candidate:";
  constexpr std::string_view BLANKS = " \t\r\n\v\f";
  std::size_t host = 0, mdns = 0, srflx = 0, relay = 0, other = 0;
  while (!sdp.empty()) {
    // On a last line without a line feed `end` is npos: substr then takes the whole remainder and
    // `sdp` becomes empty, which ends the loop.
    const std::size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view{} : sdp.substr(end + 1);
    // Carriage returns count as blanks, so the empty line that a "\r\n" ending leaves is skipped
    // too.
    const std::size_t start = line.find_first_not_of(BLANKS);
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (!line.starts_with(PREFIX)) continue;
    // The fifth field after the prefix is the connection address.
    std::string_view rest = line.substr(PREFIX.size());
    std::string_view address;
    // After the prefix, "1 1 udp 100 x.local 5000 typ host" yields "1", "1", "udp", "100" and
    // "x.local" in turn; the fifth round leaves the address in place.
    for (int field = 0; field < 5; ++field) {
      const std::size_t from = rest.find_first_not_of(BLANKS);
      // Too few fields: the address is cleared so that an earlier field is not taken for it, but
      // the line is still counted by its type below.
      if (from == std::string_view::npos) {
        address = {};
        break;
      }
      rest.remove_prefix(from);
      const std::size_t to = rest.find_first_of(BLANKS);
      address = rest.substr(0, to);
      rest = to == std::string_view::npos ? std::string_view{} : rest.substr(to);
    }
    if (line.find("typ host") != std::string_view::npos) {
      ++host;
      // A ".local" name stands in for a hidden local address. It is counted in addition to host,
      // so mdns is a part of host and must not be added to the total.
      if (address.ends_with(".local")) ++mdns;
    } else if (line.find("typ srflx") != std::string_view::npos) {
      ++srflx;
    } else if (line.find("typ relay") != std::string_view::npos) {
      ++relay;
    } else {
      // Takes the remaining types, such as prflx, and candidate lines without a type.
      ++other;
    }
  }
  return fmt::format("host={} mdns={} srflx={} relay={} other={}", host, mdns, srflx, relay, other);
}

// Offer for signalling by a single copied text: since nothing can be sent afterwards, the code
// must already contain the candidates, and the call may take up to GATHERING_LIMIT before it
// returns.
asio::awaitable<Result<OfferCode>> create_offer(std::string node_id, std::uint32_t opus_bitrate,
                                                graph::OpusApplication opus_application) {
  auto session = registry::get_or_create(node_id, opus_bitrate, opus_application);
  auto host = co_await new_host_peer(std::move(session), collaborator_ice_servers());
  if (!host) co_return std::unexpected(std::move(host.error()));
  auto offer = co_await host->connection->create_offer();
  if (!offer) co_return stream_error("create offer", offer.error());
  // Comes before set_local, as the end of gathering is announced only through the callback
  // registered here.
  auto done = gather_done(host->connection);
  if (auto set = co_await set_local(host->connection, std::move(*offer)); !set) co_return std::unexpected(set.error());
  if (auto gathered = co_await wait_for_gathering(std::move(done)); !gathered) {
    co_return std::unexpected(gathered.error());
  }
  // Read only now, after gathering, so that the text includes the candidates found.
  auto sdp = co_await local_sdp(host->connection);
  if (!sdp) co_return std::unexpected(std::move(sdp.error()));
  TLOG_INFO("offer ready", logs::field("node", node_id), logs::field("peer", host->connection_id),
            logs::field("candidates", candidate_summary(*sdp)));
  // The id forms the first line and the description all that follows; accept_offer splits at the
  // first line feed, so the id itself must not contain one.
  auto code = webrtc_codec::encode_sdp(host->connection_id + "\n" + *sdp);
  if (!code) co_return std::unexpected(std::move(code.error()));
  co_return OfferCode{std::move(host->connection_id), std::move(*code)};
}

asio::awaitable<Result<AnswerCode>> accept_offer(std::string node_id, std::string offer_code,
                                                 std::uint32_t opus_bitrate, graph::OpusApplication opus_application) {
  auto text = webrtc_codec::decode_sdp(offer_code);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // Only the first line feed separates: the description has many of its own, which stay in the
  // second part.
  const std::size_t split = text->find('\n');
  if (split == std::string::npos) co_return std::unexpected(AppError::stream("malformed offer code"));
  std::string connection_id = text->substr(0, split);
  std::string offer_sdp = text->substr(split + 1);
  // Logs the counts of the other end's candidates, which helps to tell a missing candidate type
  // from a later connection failure.
  TLOG_INFO("received offer", logs::field("node", node_id), logs::field("peer", connection_id),
            logs::field("candidates", candidate_summary(offer_sdp)));
  std::string guest_peer_id = auth::cuid2();
  auto answering = co_await answer_offer(node_id, connection_id, std::move(offer_sdp), opus_bitrate, opus_application);
  if (!answering) co_return std::unexpected(std::move(answering.error()));
  PeerConnectionPtr pc = std::move(answering->connection);
  auto answer = std::move(answering->answer);
  // The same order as at the offering end: register for the end of gathering, set the description,
  // wait, then read the text.
  auto done = gather_done(pc);
  if (auto set = co_await set_local(pc, std::move(answer)); !set) co_return std::unexpected(set.error());
  if (auto gathered = co_await wait_for_gathering(std::move(done)); !gathered) {
    co_return std::unexpected(gathered.error());
  }
  auto sdp = co_await local_sdp(pc);
  if (!sdp) co_return std::unexpected(std::move(sdp.error()));
  TLOG_INFO("answer ready", logs::field("node", node_id), logs::field("peer", connection_id),
            logs::field("candidates", candidate_summary(*sdp)));
  // Three parts here: the connection id goes back so that the offering end can find its entry,
  // followed by the guest's own id and the description. complete_handshake takes them apart in
  // this order.
  auto code = webrtc_codec::encode_sdp(connection_id + "\n" + guest_peer_id + "\n" + *sdp);
  if (!code) co_return std::unexpected(std::move(code.error()));
  co_return AnswerCode{std::move(guest_peer_id), std::move(*code)};
}

asio::awaitable<Result<void>> complete_handshake(std::string node_id, std::string answer_code) {
  auto text = webrtc_codec::decode_sdp(answer_code);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // At most three parts: the answer itself may hold further line feeds.
  std::string_view rest = *text;
  // For "c\ng\nv=0..." the first line feed is at 1, which gives "c"; after removing two characters
  // the next one is again at 1, which gives "g", and the remainder is the description.
  const std::size_t first = rest.find('\n');
  // Copied into a string of its own, as `rest` is only a view into `text`. Without a line feed
  // this takes the whole text, which the check below then rejects.
  const std::string connection_id(rest.substr(0, first));
  if (first == std::string_view::npos) {
    co_return std::unexpected(AppError::stream("malformed answer: missing guest_peer_id"));
  }
  rest.remove_prefix(first + 1);
  const std::size_t second = rest.find('\n');
  const std::string guest_peer_id(rest.substr(0, second));
  // The second separator is required even if the description were empty; without it the text ends
  // inside the guest id.
  if (second == std::string_view::npos) co_return std::unexpected(AppError::stream("malformed answer: missing sdp"));
  std::string answer_sdp(rest.substr(second + 1));
  TLOG_INFO("received answer", logs::field("node", node_id), logs::field("peer", connection_id),
            logs::field("candidates", candidate_summary(answer_sdp)));
  co_return co_await apply_answer(std::move(node_id), connection_id, guest_peer_id, std::move(answer_sdp));
}

}  // namespace tavrin::audio::webrtc::handshake
