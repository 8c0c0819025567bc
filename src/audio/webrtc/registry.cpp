/*
 * Finds or makes one session per node id in a process-wide map and runs the room, identity and
 * peer operations on it. An operation takes the registry lock just long enough to get a shared
 * pointer, then works through the session's own cells and locks; set_signaling_task alone keeps
 * the registry lock while it swaps the task. get_or_create and mark_room make a missing session,
 * the other operations do not. Leaving a room empties the session but keeps it in the map, so
 * pointers handed out earlier still refer to the live one.
 */
#include "audio/webrtc/registry.h"

#include "audio/webrtc/channels.h"
#include "runtime/time.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

namespace tavrin::audio::webrtc::registry {

namespace {

using graph::WebRtcProfile;
using session::PeerState;
using session::PeerTable;
using session::WebRtcSession;

struct Registry {
  std::mutex lock;
  std::map<std::string, SharedSession, std::less<>> sessions;  // guarded by lock; only ever added to
};

// Made on first use and never destroyed: tasks may still reach it while the process ends.
Registry& REGISTRY() {
  static Registry* registry = new Registry;
  return *registry;
}

// A stored count of 2 gives {0, 1}, 255 gives 0 to 254, and 256 wraps to an empty list. The mask
// also caps the list at 255 entries, whatever number is stored.
std::vector<std::uint32_t> channel_indices(std::uint32_t announced) {
  std::vector<std::uint32_t> out(announced & 0xFFu);
  for (std::uint32_t i = 0; i < out.size(); ++i) out[i] = i;
  return out;
}

// The first peer in table order whose key, or else whose peer id, is `peer`.
PeerTable::iterator find_peer(PeerTable& peers, std::string_view peer) {
  for (auto it = peers.begin(); it != peers.end(); ++it) {
    if (it->second->key == peer || it->second->peer_id->get() == peer) return it;
  }
  return peers.end();
}

}  // namespace

nlohmann::ordered_json to_json(const WebRtcPeerInfo& info) {
  nlohmann::ordered_json out;
  out["peerId"] = info.peer_id;
  out["muted"] = info.muted;
  out["name"] = info.name;
  out["channels"] = info.channels;
  return out;
}

nlohmann::ordered_json to_json(const WebRtcSessionState& state) {
  nlohmann::ordered_json out;
  out["phase"] = state.phase;
  out["roomCode"] = state.room_code ? nlohmann::ordered_json(*state.room_code) : nlohmann::ordered_json(nullptr);
  out["peers"] = nlohmann::ordered_json::array();
  for (const WebRtcPeerInfo& peer : state.peers) out["peers"].push_back(to_json(peer));
  return out;
}

SharedSession get_or_create(const std::string& node_id, std::uint32_t opus_bitrate,
                            graph::OpusApplication opus_application) {
  Registry& r = REGISTRY();
  // Search and insertion share one hold of the lock; otherwise two callers could each find nothing
  // and end up with different sessions for the same node.
  std::lock_guard lock(r.lock);
  auto found = r.sessions.find(node_id);
  if (found != r.sessions.end()) return found->second;
  auto made = std::make_shared<WebRtcSession>(node_id, opus_bitrate, opus_application);
  r.sessions.emplace(node_id, made);
  return made;
}

SharedSession get(std::string_view node_id) {
  Registry& r = REGISTRY();
  std::lock_guard lock(r.lock);
  auto found = r.sessions.find(node_id);
  return found == r.sessions.end() ? nullptr : found->second;
}

void mark_room(const std::string& node_id, std::uint32_t opus_bitrate, graph::OpusApplication opus_application,
               WebRtcProfile profile, std::string_view phase, std::optional<std::string> room_code) {
  SharedSession s = get_or_create(node_id, opus_bitrate, opus_application);
  s->set_profile(profile);
  // The phase cell holds a string_view, so only the view is stored: the characters must outlive
  // the session, as those of a string literal do.
  s->phase.set(phase);
  s->room_code.set(std::move(room_code));
}

void set_identity(std::string_view node_id, std::string name, std::uint32_t channels, graph::NetCodec codec,
                  WebRtcProfile profile) {
  SharedSession s = get(node_id);
  if (!s) return;
  s->local_name->set(std::move(name));
  // The profile goes in before the codec because set_codec consults it: under DashboardInput the
  // codec asked for is replaced by PcmI16.
  s->set_profile(profile);
  const bool single = profile == WebRtcProfile::DashboardInput || channels == 0;
  s->channels->store(single ? 1 : std::min<std::uint32_t>(channels, 255));
  s->set_codec(codec);
}

void set_peer_muted(std::string_view node_id, std::string_view peer, bool muted) {
  SharedSession s = get(node_id);
  if (!s) return;
  auto peers = s->peers.try_lock();
  if (!peers) return;
  auto found = find_peer(**peers, peer);
  if (found != (*peers)->end()) found->second->muted->store(muted);
}

void set_signaling_task(std::string_view node_id, runtime::Task<void> task) {
  Registry& r = REGISTRY();
  std::lock_guard lock(r.lock);
  auto found = r.sessions.find(node_id);
  if (found == r.sessions.end()) return;  // the handle goes; its task runs on
  // The old task is moved out under the session's lock and aborted after that lock is released, so
  // abort does not run with signaling_task_lock held. The registry lock is still held at that
  // point.
  std::optional<runtime::Task<void>> previous;
  {
    std::lock_guard held(found->second->signaling_task_lock);
    previous = std::exchange(found->second->signaling_task, std::move(task));
  }
  if (previous) previous->abort();
}

std::map<std::string, PeerStatistics> peer_stats(std::string_view node_id) {
  std::map<std::string, PeerStatistics> out;
  SharedSession s = get(node_id);
  if (!s) return out;
  auto peers = s->peers.try_lock();
  if (!peers) return out;
  const std::uint64_t now = channels::system_wall_ms();
  for (const auto& [key, peer] : **peers) {
    // When two peers show the same id, the one later in key order overwrites the earlier.
    out.insert_or_assign(peer->peer_id->get(),
                         PeerStatistics{channels::reported_ping(peer->ping_ms->load(), *peer->liveness, now),
                                        peer->packets->load(), peer->lost->load()});
  }
  return out;
}

std::map<std::string, std::uint32_t> peer_pings(std::string_view node_id) {
  std::map<std::string, std::uint32_t> out;
  SharedSession s = get(node_id);
  if (!s) return out;
  auto peers = s->peers.try_lock();
  if (!peers) return out;
  const std::uint64_t now = channels::system_wall_ms();
  for (const auto& [key, peer] : **peers)
    out.insert_or_assign(peer->peer_id->get(), channels::reported_ping(peer->ping_ms->load(), *peer->liveness, now));
  return out;
}

boost::asio::awaitable<WebRtcSessionState> session_state(std::string node_id) {
  WebRtcSessionState state;
  SharedSession s = get(node_id);
  if (!s) co_return state;
  state.phase = std::string(s->phase.get());
  state.room_code = s->room_code.get();
  auto peers = co_await s->peers.lock();
  if (!peers) co_return state;
  for (const auto& [key, peer] : **peers) {
    state.peers.push_back(WebRtcPeerInfo{peer->peer_id->get(), peer->muted->load(), peer->name->get(),
                                         channel_indices(peer->channels->load())});
  }
  co_return state;
}

boost::asio::awaitable<void> leave_room(std::string node_id) {
  SharedSession s = get(node_id);
  if (!s) co_return;

  std::optional<runtime::Task<void>> task;
  {
    std::lock_guard held(s->signaling_task_lock);
    // Taking the handle out makes this call its owner. The mutex is let go before the join below,
    // since a std::mutex must not be held across a co_await that may resume on another thread.
    task = std::exchange(s->signaling_task, std::nullopt);
  }
  if (task) {
    // Abort does not wait, so the join does; after it the task can no longer write over the idle
    // phase and the empty room code set next.
    task->abort();
    (void)co_await std::move(*task).join();
  }
  s->phase.set("idle");
  s->room_code.set(std::nullopt);

  PeerTable removed;
  {
    auto peers = co_await s->peers.lock();
    // The whole table is swapped for an empty one in one step: later lookups find none of these
    // peers, and a peer added from here on is not touched by this call.
    if (peers) removed = std::exchange(**peers, {});
  }

  // The table is released: everything below waits on the network.
  bool bye_sent = false;
  for (const auto& [key, peer] : removed) {
    // The send stands to the left of || so that it runs for every peer with a control channel;
    // with bye_sent first, one success would short-circuit the rest and they would get no bye.
    if (auto ctrl = peer->ctrl_channel.get()) bye_sent = (co_await ctrl->send_text("B")) || bye_sent;
  }
  if (bye_sent) (void)co_await runtime::sleep(BYE_PAUSE);
  for (const auto& [key, peer] : removed) {
    if (auto ctrl = peer->ctrl_channel.get()) co_await ctrl->close();
  }
  if (bye_sent) (void)co_await runtime::sleep(BYE_PAUSE);
  for (const auto& [key, peer] : removed) co_await peer->connection->close();
  removed.clear();

  // Every feed of every peer; the graph inputs stay registered for the next room.
  s->inbound->drop_prefix("");
}

boost::asio::awaitable<SharedPeer> remove_peer(std::string node_id, std::string peer) {
  SharedSession s = get(node_id);
  if (!s) co_return nullptr;
  SharedPeer taken;
  {
    auto peers = co_await s->peers.lock();
    if (!peers) co_return nullptr;
    auto found = find_peer(**peers, peer);
    if (found != (*peers)->end()) {
      // The pointer is moved out before the erase destroys its entry, so the peer lives on in the
      // caller's hands with its connection not yet closed.
      taken = std::move(found->second);
      (*peers)->erase(found);
    }
  }
  // "{}:" and not the bare id: peer "a" must not take the feeds of peer "ab".
  if (taken) s->inbound->drop_prefix(taken->peer_id->get() + ":");
  co_return taken;
}

boost::asio::awaitable<std::expected<void, error::AppError>> disconnect_peer(std::string node_id, std::string peer) {
  if (!get(node_id)) co_return std::unexpected(error::AppError::validation("no session for " + node_id));
  // An unknown peer is not an error: remove_peer gives null, nothing is closed and the result is
  // success. The table lock is already released when the connection closes.
  SharedPeer removed = co_await remove_peer(std::move(node_id), std::move(peer));
  if (removed) co_await removed->connection->close();
  co_return std::expected<void, error::AppError>{};
}

}  // namespace tavrin::audio::webrtc::registry
