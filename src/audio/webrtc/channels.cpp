/*
 * Runs the two data channels of a WebRTC peer and reacts to the state of its connection. The
 * control channel carries text told apart by its first byte: M with JSON metadata, P for a ping, Q
 * for its answer, and a lone B for a bye. The audio channel sends binary frames from a bounded
 * queue through one worker and passes received data to the decoder. Handlers and coroutines share
 * a peer's state through cells, which stay usable after the peer has left the session's map.
 * Channels that arrive from the other end are matched to this wiring by label.
 */
#include "audio/webrtc/channels.h"

#include "audio/webrtc/events.h"
#include "audio/webrtc/registry.h"
#include "audio/webrtc/tasks.h"
#include "json/parse.h"
#include "json/utf8.h"
#include "logs/log.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::audio::webrtc::channels {

namespace asio = boost::asio;
using graph::NetCodec;
using graph::WebRtcProfile;

std::uint64_t system_wall_ms() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives a negative count, which the cast below would turn into a
  // huge unsigned time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string ctrl_metadata(const std::string& local_name, std::uint32_t local_channels, WebRtcProfile profile,
                          NetCodec codec) {
  // A dashboard input is announced with one channel, whatever local_channels says.
  const bool dashboard = profile == WebRtcProfile::DashboardInput;
  const char* format = codec == NetCodec::PcmF32 ? "pcm-f32" : codec == NetCodec::PcmI16 ? "pcm-i16" : "opus";
  // The value tree writes its keys in byte order, the order the other end expects.
  const nlohmann::json meta = {{"c", dashboard ? 1u : local_channels},
                               {"format", format},
                               {"n", local_name},
                               {"profile", dashboard ? "dashboard-input" : "collaborator"},
                               {"sampleRate", 48000},
                               {"version", 1}};
  // Indent -1 writes a single line. With the default error handler, a name holding invalid UTF-8
  // would make dump throw; here the bad bytes become U+FFFD.
  return meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Everything the control channel's handlers and its sender work on. They share one const instance;
// the cells it points to still change, so a new local name or codec reaches a running sender.
struct CtrlWiring {
  std::string node_id;
  std::weak_ptr<Channel> channel;  // weak: the channel holds these handlers
  session::U32Cell ping_ms;
  session::LivenessCell liveness;
  session::TextCell name;
  session::U32Cell channels;
  session::TextCell peer_id;
  session::TextCell local_name;
  session::U32Cell local_channels;
  session::ProfileCell profile;
  session::CodecCell codec;
  WallClock clock;
  // What this peer's messages have cost lately; the reader runs one message at a time.
  struct Budget {
    std::mutex lock;
    std::optional<runtime::Clock::time_point> meta_emitted;
    bool meta_held = false;
    runtime::Clock::time_point ping_window{};
    std::uint32_t pings_answered = 0;
  };
  // Held by pointer so that handlers can spend it through the const wiring.
  std::shared_ptr<Budget> budget = std::make_shared<Budget>();
};
using SharedWiring = std::shared_ptr<const CtrlWiring>;

// Whether this ping is answered: at most PINGS_ANSWERED_PER_SECOND in each second.
bool admit_ping(CtrlWiring::Budget& b) {
  std::lock_guard lock(b.lock);
  const auto now = runtime::Clock::now();
  // The window opens with the first ping that comes a second or more after the previous window
  // opened, so it follows the pings and not whole clock seconds.
  if (now - b.ping_window >= std::chrono::seconds(1)) {
    b.ping_window = now;
    b.pings_answered = 0;
  }
  if (b.pings_answered >= PINGS_ANSWERED_PER_SECOND) return false;
  ++b.pings_answered;
  return true;
}

// Whether a metadata event goes out now: a change (or one held back) once the interval since the
// last event has passed; a change inside the interval is held for a later message.
bool admit_meta(CtrlWiring::Budget& b, bool changed) {
  std::lock_guard lock(b.lock);
  const auto now = runtime::Clock::now();
  // No timer releases a held change. It goes out with the next metadata message after the
  // interval, even one that changes nothing, which is why the flag counts like a change here.
  if (!changed && !b.meta_held) return false;
  if (b.meta_emitted && now - *b.meta_emitted < META_EVENT_INTERVAL) {
    b.meta_held = true;
    return false;
  }
  b.meta_emitted = now;
  b.meta_held = false;
  return true;
}

// An unsigned decimal of at most 64 bits with an optional "+", nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Reached by "" and by a lone "+".
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161 the digit 5
    // still fits, giving exactly UINT64_MAX, while for the digit 6 the bound drops to
    // 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Sends metadata and a ping every CTRL_PERIOD and reports a peer that has gone quiet. It owns the
// channel while it runs, and ends when the ticks end or a ping cannot be sent.
asio::awaitable<void> run_sender(SharedWiring w, std::shared_ptr<Channel> channel) {
  runtime::Interval ticks(CTRL_PERIOD);
  session::Liveness& live = *w->liveness;
  std::uint64_t never = 0;
  (void)live.heard_at_ms.compare_exchange_strong(never, session::steady_ms());  // the quiet counts from the open
  while (true) {
    if (!co_await ticks.tick()) co_return;
    // The exchange makes one silence give one report, however many ticks it lasts; heard_from
    // clears the flag again. The silence is measured on the steady clock, so setting the wall
    // clock does not disturb it.
    if (session::steady_ms() - live.heard_at_ms.load() >= QUIET_AFTER_MS && !live.reported_quiet.exchange(true)) {
      const std::string id = w->peer_id->get();
      TLOG_WARN("WebRTC peer not heard", logs::field("node", w->node_id), logs::field("peer", id));
      events::emit_quiet(w->node_id, id, QUIET_AFTER_MS / 1000);
    }
    // Built anew on each tick from the cells, so a changed name, profile or codec reaches the peer
    // with the next message.
    const std::string meta = ctrl_metadata(w->local_name->get(), w->local_channels->load(), w->profile->get(),
                                           session::codec_of(w->codec->load()));
    const std::string metadata = "M" + meta;
    (void)co_await channel->send_text(metadata);
    const std::uint64_t sent_at = w->clock();
    const std::string ping = "P" + std::to_string(sent_at);
    // The result of the metadata send is ignored because this send on the same channel decides
    // whether the loop goes on.
    if (!co_await channel->send_text(ping)) co_return;
    // Takes effect only when no ping is outstanding, so the cell keeps the oldest one: with pings
    // at 1000 and 2000 both unanswered it stays at 1000.
    std::uint64_t none = 0;
    (void)live.unanswered_since.compare_exchange_strong(none, sent_at);
  }
}

// The peer leaves by bye or by the close of its channel: reported only by whoever removed it.
asio::awaitable<void> remove_and_report(SharedWiring w) {
  const std::string id = w->peer_id->get();
  if (co_await registry::remove_peer(w->node_id, id)) events::emit_disconnected(w->node_id, id);
}

void store_metadata(const CtrlWiring& w, std::string_view body) {
  auto parsed = json::parse(body);
  // Text that is not JSON leaves the stored values alone. Valid JSON without usable fields does
  // not: it stores an empty name and zero channels.
  if (!parsed) return;
  std::string name;
  std::uint32_t count = 0;
  if (parsed->is_object()) {
    if (auto n = parsed->find("n"); n != parsed->end() && n->is_string()) name = bounded_name(n->get<std::string>());
    // Only a non-negative integer literal: 2.0, -1 and "2" all count as no channel count.
    if (auto c = parsed->find("c"); c != parsed->end() && c->is_number_unsigned())
      count = static_cast<std::uint32_t>(c->get<std::uint64_t>());
  }
  const bool changed = w.name->with([&](std::string& stored) {
    const bool name_changed = stored != name;
    stored = name;
    // The exchange stands left of the || on purpose: the other way round, a changed name would
    // skip it and the new count would not be stored.
    return (w.channels->exchange(count) != count) || name_changed;
  });
  if (admit_meta(*w.budget, changed)) events::emit_meta(w.node_id, w.peer_id->get(), name, count);
}

asio::awaitable<void> read_message(SharedWiring w, ChannelMessage message) {
  // Comes before all checks, so binary, malformed and unknown messages also count as a sign of
  // life.
  heard_from(*w->liveness, w->node_id, w->peer_id);
  if (!message.is_text) co_return;
  const std::string_view text(reinterpret_cast<const char*>(message.data.data()), message.data.size());
  if (!json::is_valid_utf8(text)) co_return;
  if (text == "B") {
    co_await remove_and_report(w);
  } else if (text.starts_with('P')) {
    if (!admit_ping(*w->budget)) co_return;  // a flood: the rest of this second goes unanswered
    if (auto channel = w->channel.lock()) {
      // The ping's text goes back unread: "P1234" is answered with "Q1234". The sender then
      // compares its own time with its own clock, and the two machines' clocks need not agree.
      std::string pong = "Q";
      pong += text.substr(1);
      (void)co_await channel->send_text(pong);
    }
  } else if (text.starts_with('Q')) {
    const auto sent = parse_u64(text.substr(1));
    if (!sent) co_return;
    const std::uint64_t now = w->clock();
    // A ping sent at 5000 and answered at 5042 stores 42. If the wall clock was set back in
    // between, the result is 0 instead of an unsigned wrap.
    w->ping_ms->store(static_cast<std::uint32_t>(now > *sent ? now - *sent : 0));
    // The answer to the oldest outstanding ping, or to a later one, settles them all.
    std::uint64_t since = w->liveness->unanswered_since.load();
    // An answer older than the outstanding ping leaves it standing: with since at 2000, "Q1000"
    // updates the ping time but clears nothing. The exchange does nothing if the cell has changed
    // since it was read.
    if (since != 0 && *sent >= since) (void)w->liveness->unanswered_since.compare_exchange_strong(since, 0);
  } else if (text.starts_with('M')) {
    store_metadata(*w, text.substr(1));
  }
}

asio::awaitable<void> start_sender(SharedWiring w) {
  // Spawned, not awaited: the loop runs as long as the channel does, and the open handler would
  // not finish before it.
  if (auto channel = w->channel.lock()) (void)runtime::spawn(run_sender(w, std::move(channel)));
  co_return;
}

}  // namespace

// Cuts a name to MAX_PEER_NAME_CHARS code points without splitting one. If the limit were 3,
// "añbc" would be cut at byte 4, before the "c", leaving "añb". The limit counts code points, so
// the result can have more bytes than that.
std::string bounded_name(std::string_view name) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Each code point begins with a byte that is not a continuation byte (10xxxxxx).
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80 && chars++ == MAX_PEER_NAME_CHARS)
      return std::string(name.substr(0, i));
  }
  return std::string(name);
}

// Lets the shown ping grow while an answer is overdue. With 40 measured and a ping outstanding
// since 1000, the result is 40 at 1030 and 5000 at 6000. The time passed in must come from the
// same clock that stamped the pings.
std::uint32_t reported_ping(std::uint32_t measured, const session::Liveness& liveness, std::uint64_t now_wall_ms) {
  const std::uint64_t since = liveness.unanswered_since.load();
  if (since == 0 || now_wall_ms <= since) return measured;
  return static_cast<std::uint32_t>(
      std::max<std::uint64_t>(measured, std::min<std::uint64_t>(now_wall_ms - since, UINT32_MAX)));
}

void heard_from(session::Liveness& liveness, std::string_view node_id, const session::TextCell& peer_id) {
  liveness.heard_at_ms.store(session::steady_ms(), std::memory_order_relaxed);
  // The plain load spares the usual message an atomic write. The exchange then picks one caller
  // when several arrive together, so the end of a silence is announced once.
  if (liveness.reported_quiet.load(std::memory_order_relaxed) && liveness.reported_quiet.exchange(false)) {
    events::emit_connected(node_id, peer_id->get());
  }
}

void wire_ctrl_channel(std::string node_id, std::shared_ptr<Channel> channel, session::U32Cell ping_ms,
                       session::LivenessCell liveness, session::TextCell name, session::U32Cell channels,
                       session::TextCell peer_id, session::TextCell local_name, session::U32Cell local_channels,
                       session::ProfileCell profile, session::CodecCell codec, WallClock clock) {
  auto w = std::make_shared<const CtrlWiring>(
      CtrlWiring{std::move(node_id), channel, std::move(ping_ms), std::move(liveness), std::move(name),
                 std::move(channels), std::move(peer_id), std::move(local_name), std::move(local_channels),
                 std::move(profile), std::move(codec), clock});
  // These lambdas are not coroutines themselves; they pass the wiring by value to one, whose frame
  // then owns it. A coroutine lambda would reach its captures through the handler object, which
  // may be gone when it resumes.
  channel->on_open([w] { return start_sender(w); });
  channel->on_close([w] { return remove_and_report(w); });
  channel->on_message([w](ChannelMessage message) { return read_message(w, std::move(message)); });
}

void record_send_drop(std::string_view peer, const session::U64Cell& counter, std::string_view reason) {
  std::uint64_t seen = counter->load();
  std::uint64_t next = 0;
  do {
    // Stays at the maximum instead of wrapping to 0. A failed exchange reloads seen, so next has
    // to be worked out again in each round.
    next = seen == std::numeric_limits<std::uint64_t>::max() ? seen : seen + 1;
  } while (!counter->compare_exchange_weak(seen, next));
  // Warns when the total reaches a power of two: drops 1, 2, 4 and 8 are logged, 3 and 5 to 7 are
  // not. A peer that stays slow thus cannot fill the log.
  if (std::has_single_bit(next) && next != seen) {
    TLOG_WARN("dropping live WebRTC audio for slow peer", logs::field("peer", peer), logs::field("dropped", next),
              logs::field("reason", reason));
  }
}

// Sends one peer's frames in order and drops what cannot go out now, since late live audio is of
// no use. Drops are counted in send_drops, and the worker ends once the channel is closing or the
// queue has no sender left.
asio::awaitable<void> send_worker(std::string key, std::shared_ptr<Channel> channel,
                                  runtime::Receiver<session::Frame> queue, session::U64Cell send_drops) {
  for (;;) {
    auto next = co_await queue.recv();
    if (!next) co_return;  // every sending end is gone
    const session::Frame frame = std::move(*next);
    const ChannelState state = channel->state();
    if (state == ChannelState::Closing || state == ChannelState::Closed) co_return;
    // Not open yet: the frame is taken off the queue and counted, so old audio does not pile up
    // until the channel opens.
    if (state != ChannelState::Open) {
      record_send_drop(key, send_drops, "data channel is not open");
      continue;
    }
    if (channel->buffered_amount() >= SCTP_HIGH_WATER) {
      record_send_drop(key, send_drops, "SCTP buffer reached the high-water mark");
      continue;
    }
    // Starts as a timeout so that the catch below, which assigns nothing, ends in the same drop
    // branch as a real one.
    std::expected<bool, runtime::Errc> sent = std::unexpected(runtime::Errc::TimedOut);
    try {
      // Named locals in the co_await: g++ 12 mishandles temporaries there.
      const std::span<const std::uint8_t> bytes(*frame);
      auto sending = channel->send_binary(bytes);
      sent = co_await runtime::with_timeout(SEND_LIMIT, std::move(sending));
    } catch (const boost::system::system_error&) {
      // An abandoned send may end by throwing operation_aborted: it still only timed out.
    }
    if (!sent) {
      if (sent.error() == runtime::Errc::Aborted) co_return;
      record_send_drop(key, send_drops, "data-channel send timed out");
      continue;
    }
    // An inner false means the channel refused the frame. That counts as a drop, and the worker
    // goes on only if the channel is still open.
    if (*sent) continue;
    record_send_drop(key, send_drops, "data-channel send failed");
    if (channel->state() != ChannelState::Open) co_return;
    TLOG_WARN("WebRTC audio send failed", logs::field("peer", key),
              logs::field("error", std::string_view("the channel did not accept the message")));
  }
}

namespace {

struct AudioWiring {
  std::string key;
  std::string node_id;
  std::shared_ptr<session::WebRtcSession> session;
  session::TextCell peer_id;
};

asio::awaitable<void> audio_opened(std::shared_ptr<const AudioWiring> w) {
  session::WebRtcSession& s = *w->session;
  // The session has one encoder for all its peers: the first audio channel to open starts it, and
  // later ones only announce their peer.
  if (!s.encode_started.exchange(true)) {
    tasks::spawn_encode_task(w->session, s.opus_bitrate, graph::libopus_application(s.opus_application));
  }
  events::emit_connected(w->node_id, w->peer_id->get());
  co_return;
}

}  // namespace

// Wires an audio channel and starts its worker. The returned sender keeps that worker alive: once
// it and its copies are gone, the queue ends and so does the worker.
runtime::Sender<session::Frame> wire_data_channel(std::string key, std::string node_id,
                                                  std::shared_ptr<Channel> channel,
                                                  std::shared_ptr<session::WebRtcSession> session,
                                                  session::TextCell peer_id, session::U64Cell send_drops) {
  // Copies key and session, which are still needed below; each is moved only at its last use.
  auto w = std::make_shared<const AudioWiring>(AudioWiring{key, std::move(node_id), session, std::move(peer_id)});
  channel->on_open([w] { return audio_opened(w); });
  channel->on_message([session = std::move(session), key](ChannelMessage message) {
    return tasks::decode_and_write(session, key, std::move(message.data));
  });
  auto [tx, rx] = runtime::make_channel<session::Frame>(session::PEER_QUEUE_FRAMES);
  (void)runtime::spawn(send_worker(std::move(key), std::move(channel), std::move(rx), std::move(send_drops)));
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(tx);
}

namespace {

struct PeerEvents {
  std::weak_ptr<Connection> connection;  // weak: the connection holds this handler
  std::string key;
  std::string node_id;
  session::TextCell peer_id;
  std::shared_ptr<session::WebRtcSession> session;
};

asio::awaitable<void> on_peer_state(std::shared_ptr<const PeerEvents> e, ConnectionState state) {
  if (state != ConnectionState::Failed && state != ConnectionState::Closed) co_return;
  const std::string id = e->peer_id->get();
  {
    auto peers = co_await e->session->peers.lock();
    if (!peers) co_return;
    // A newer connection of the same peer under the same key stays.
    auto found = (*peers)->find(e->key);
    // Compared by identity, because a peer that reconnects may already have a new entry under this
    // key. If the connection object is gone, self is null and nothing is erased.
    const auto self = e->connection.lock();
    if (found != (*peers)->end() && self && found->second->connection == self) (*peers)->erase(found);
  }
  // The colon ends the id, so dropping peer "1" does not also match keys of peer "12".
  e->session->inbound->drop_prefix(id + ":");
  TLOG_INFO("peer state changed", logs::field("node", e->node_id), logs::field("peer", id),
            logs::debug("state", std::string(to_string(state))));
  events::emit_disconnected(e->node_id, id);
}

struct GuestChannels {
  std::string key;
  std::string node_id;
  std::shared_ptr<session::WebRtcSession> session;
  session::TextCell peer_id;
};

// Sorts a channel opened by the other end by its label; one with another label is left unwired.
// The peers lock is held only to read or store the entry's parts, not while a channel is being
// wired.
asio::awaitable<void> on_guest_channel(std::shared_ptr<const GuestChannels> g, std::shared_ptr<Channel> channel) {
  const std::string& label = channel->label();
  if (label == "audio") {
    session::U64Cell drops;
    {
      auto peers = co_await g->session->peers.lock();
      if (!peers) co_return;
      auto found = (*peers)->find(g->key);
      // Uses the entry's own counter, so drops keep adding up when the peer opens another audio
      // channel. Without an entry, a fresh counter gives the worker something to count in.
      drops = found != (*peers)->end() ? found->second->send_drops : std::make_shared<std::atomic<std::uint64_t>>(0);
    }
    std::optional<runtime::Sender<session::Frame>> queue =
        wire_data_channel(g->key, g->node_id, channel, g->session, g->peer_id, std::move(drops));
    // Declared outside the locked block so that the old channel and queue are released after the
    // lock. Letting go of the old sender is also what ends the previous worker.
    std::shared_ptr<Channel> replaced_channel;
    std::optional<runtime::Sender<session::Frame>> replaced_queue;
    {
      auto peers = co_await g->session->peers.lock();
      if (!peers) co_return;
      if (auto found = (*peers)->find(g->key); found != (*peers)->end()) {
        replaced_channel = found->second->audio_channel.exchange(std::move(channel));
        replaced_queue = found->second->send_queue.exchange(std::move(queue));
      }
    }
    // A peer that is gone: the queue's only sending end goes here, and its worker ends.
  } else if (label == "ctrl") {
    // Copies of the entry's cells, taken under the lock so that the wiring can go on without it,
    // even if the entry is erased meanwhile.
    struct {
      session::U32Cell ping_ms;
      session::LivenessCell liveness;
      session::TextCell name;
      session::U32Cell channels;
    } cells;
    {
      auto peers = co_await g->session->peers.lock();
      if (!peers) co_return;
      auto found = (*peers)->find(g->key);
      if (found == (*peers)->end()) co_return;  // gone already: never wired, nothing is sent on it
      found->second->ctrl_channel.set(channel);
      cells = {found->second->ping_ms, found->second->liveness, found->second->name, found->second->channels};
    }
    const auto& s = *g->session;
    wire_ctrl_channel(g->node_id, std::move(channel), cells.ping_ms, cells.liveness, cells.name, cells.channels,
                      g->peer_id, s.local_name, s.channels, s.profile, s.codec);
  }
}

}  // namespace

void wire_peer_events(const std::shared_ptr<Connection>& connection, std::string key, std::string node_id,
                      session::TextCell peer_id, std::shared_ptr<session::WebRtcSession> session) {
  auto e = std::make_shared<const PeerEvents>(
      PeerEvents{connection, std::move(key), std::move(node_id), std::move(peer_id), std::move(session)});
  connection->on_state([e](ConnectionState state) { return on_peer_state(e, state); });
}

// Binds the peer's details into a handler for incoming channels; nothing is wired until a channel
// arrives.
Connection::ChannelStep guest_channel_handler(std::string key, std::string node_id,
                                              std::shared_ptr<session::WebRtcSession> session,
                                              session::TextCell peer_id) {
  auto g = std::make_shared<const GuestChannels>(
      GuestChannels{std::move(key), std::move(node_id), std::move(session), std::move(peer_id)});
  return [g](std::shared_ptr<Channel> channel) { return on_guest_channel(g, std::move(channel)); };
}

}  // namespace tavrin::audio::webrtc::channels
