/*
 * Keeps one peer connection's negotiation state in a shared Impl and changes it on a single
 * strand. The public coroutines hop onto that strand, run one *_on_strand step and hand its result
 * back to the caller. Once both a local and a remote description are stored, an ICE task starts,
 * and the socket it yields is wrapped in DTLS, then SCTP, then the data channel set. ICE callbacks
 * post their news to the strand, where ICE and DTLS states are folded into the one state the
 * application sees. Closing stops these layers first and the ICE agent last.
 */
#include "rtc/peer/peer_connection.h"

#include "ice/agent/agent.h"
#include "ice/candidate/candidate_base.h"
#include "ice/url/url.h"
#include "openssl/openssl_error.h"
#include "rtc/datachannel/data_channel_set.h"
#include "rtc/dtls/dtls_transport.h"
#include "rtc/sctp/sctp_transport.h"
#include "runtime/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <bit>

namespace tavrin::rtc {

namespace asio = boost::asio;
using ice::state::ConnectionState;

namespace {
// RFC 8841 §6: what we accept in one message.
constexpr std::size_t kLocalMaxMessageSize = 262144;
// Put in front of marshalled candidates on the way out and stripped from remote lines on the way
// in, so the ICE parser sees just what follows it.
constexpr std::string_view kCandidatePrefix = "candidate:";
}  // namespace

std::string_view to_string(PeerConnectionState state) noexcept {
  switch (state) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "new";
}

// Shared ownership lets posted work and strand coroutines outlive the PeerConnection. The
// transports and callbacks stored here refer back through weak_ptr, because a strong reference
// would form a cycle and keep the object alive forever.
struct PeerConnection::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor s, Certificate cert) : strand(std::move(s)), certificate(std::move(cert)) {}

  const asio::any_io_executor strand;
  const Certificate certificate;
  // create() fills agent, ufrag, pwd and session_id before it hands the connection out. They are
  // not written again, so run_ice() may read the agent off the strand.
  std::shared_ptr<ice::agent::Agent> agent;
  std::string ufrag;
  std::string pwd;
  std::uint64_t session_id = 0;
  // Atomic because state() reads it without entering the strand; update_state() is its one writer.
  std::atomic<PeerConnectionState> state{PeerConnectionState::New};

  // The rest on the strand only.
  std::optional<SdpType> local_type;
  // Stored together with local_type, so code that finds this set may dereference the type too.
  std::optional<SessionDescription> local;
  std::optional<SdpType> remote_type;
  std::optional<SessionDescription> remote;
  std::vector<std::string> gathered;
  bool gathering_complete = false;
  bool gathering_started = false;
  bool connect_started = false;
  bool closed = false;
  std::optional<runtime::Task<void>> ice_task;
  std::optional<runtime::Sender<ice::agent::Unit>> cancel_ice;
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<SctpTransport> sctp;
  std::shared_ptr<DataChannelSet> channels;
  // Channels requested before the channel set exists; ice_connected() hands them over in request
  // order and empties the list.
  std::vector<std::shared_ptr<DataChannel>> pending_channels;
  // This and dtls_state are the inputs of update_state(); call it after changing either, or the
  // public state goes stale.
  ConnectionState ice_state = ConnectionState::New;
  TransportState dtls_state = TransportState::New;
  CandidateHandler candidate_handler;
  ChannelHandler channel_handler;
  StateHandler state_handler;

  SessionDescription base_description() const {
    SessionDescription d;
    d.session_id = session_id;
    d.ice_ufrag = ufrag;
    d.ice_pwd = pwd;
    d.fingerprint = certificate.fingerprint();
    d.max_message_size = kLocalMaxMessageSize;
    return d;
  }

  // Recomputes the public state from scratch, with the conditions in order of precedence: closed
  // beats failed, and failed beats disconnected. With ICE connected and DTLS still New, for
  // example, no branch matches once connect_started is set, so the initial Connecting stands.
  void update_state() {
    PeerConnectionState next = PeerConnectionState::Connecting;
    const bool ice_up = ice_state == ConnectionState::Connected || ice_state == ConnectionState::Completed;
    if (closed) {
      next = PeerConnectionState::Closed;
    } else if (ice_state == ConnectionState::Failed || dtls_state == TransportState::Failed) {
      next = PeerConnectionState::Failed;
    } else if (ice_state == ConnectionState::Disconnected) {
      next = PeerConnectionState::Disconnected;
    } else if (ice_up && (dtls_state == TransportState::Connected || dtls_state == TransportState::Closed)) {
      // W3C: a DTLS transport closed by the peer's close_notify still counts as connected.
      next = PeerConnectionState::Connected;
    } else if (!connect_started) {
      next = PeerConnectionState::New;
    }
    // A state is reported when it changes, not each time an input does. Closed is final, so late
    // ICE or DTLS news cannot revive the connection.
    if (state.load() == next || state.load() == PeerConnectionState::Closed) return;
    // Stored before the handler runs, so a handler that calls state() reads the new value.
    state.store(next);
    if (state_handler) state_handler(next);
  }

  // Accepts a line with or without its prefixes: "a=candidate:1 1 udp ..." reaches the parser as
  // "1 1 udp ...". A line with nothing left after stripping means end of candidates and succeeds
  // without touching the agent.
  std::expected<void, std::string> add_remote_candidate(std::string_view line) {
    if (line.starts_with("a=")) line.remove_prefix(2);
    if (line.starts_with(kCandidatePrefix)) line.remove_prefix(kCandidatePrefix.size());
    if (line.empty()) return {};
    auto candidate = ice::candidate::candidate_base::unmarshal_candidate(line);
    if (!candidate) return std::unexpected(candidate.error().display());
    if (auto added = agent->add_remote_candidate(*candidate); !added) return std::unexpected(added.error().display());
    return {};
  }

  void maybe_connect();
  void ice_connected(std::shared_ptr<runtime::PacketConn> conn);
};

namespace {

using ImplPtr = std::shared_ptr<PeerConnection::Impl>;
using WeakImpl = std::weak_ptr<PeerConnection::Impl>;

asio::awaitable<void> on_ice_candidate(WeakImpl weak, ice::agent::CandidatePtr candidate) {
  auto impl = weak.lock();
  if (!impl) co_return;
  // A null candidate marks the end of gathering and becomes the empty line, which is also how the
  // application's handler learns of it.
  std::string line = candidate ? fmt::format("{}{}", kCandidatePrefix, candidate->marshal()) : std::string();
  asio::post(impl->strand, [impl, line = std::move(line)] {
    if (impl->closed) return;
    if (line.empty()) {
      impl->gathering_complete = true;
    } else {
      impl->gathered.push_back(line);
    }
    if (impl->candidate_handler) impl->candidate_handler(line);
  });
}

asio::awaitable<void> on_ice_state(WeakImpl weak, ConnectionState s) {
  auto impl = weak.lock();
  if (!impl) co_return;
  // Needs no closed check: once closed is set, update_state() computes Closed whatever ICE
  // reports.
  asio::post(impl->strand, [impl, s] {
    impl->ice_state = s;
    impl->update_state();
  });
}

asio::awaitable<void> run_ice(WeakImpl weak, bool controlling, runtime::Receiver<ice::agent::Unit> cancel,
                              std::string ufrag, std::string pwd) {
  auto impl = weak.lock();
  if (!impl) co_return;
  auto agent = impl->agent;
  // The task must not keep its owner alive while it waits, perhaps for long, on the network. The
  // local agent pointer is enough to keep the agent valid across the co_await.
  impl.reset();
  // Not a conditional expression: g++ 12 destroys the result of a co_await inside one twice.
  std::expected<std::shared_ptr<ice::agent::agent_transport::AgentConn>, ice::error::Error> conn;
  if (controlling) {
    conn = co_await agent->dial(std::move(cancel), std::move(ufrag), std::move(pwd));
  } else {
    conn = co_await agent->accept(std::move(cancel), std::move(ufrag), std::move(pwd));
  }
  impl = weak.lock();
  if (!impl) co_return;
  asio::post(impl->strand, [impl, conn = std::move(conn)] {
    // close() may have run while the result was on its way; building DTLS now would leave a
    // transport that nobody stops.
    if (impl->closed) return;
    if (!conn) {
      impl->ice_state = ConnectionState::Failed;
      impl->update_state();
      return;
    }
    impl->ice_connected(*conn);
  });
}

}  // namespace

// Called after each description is stored, and acts on the call that completes the pair. The
// offerer gets there in set_remote_on_strand(), the answerer usually in set_local_on_strand().
// connect_started makes later calls no-ops, so there is one ICE task per connection.
void PeerConnection::Impl::maybe_connect() {
  if (connect_started || !local || !remote || closed) return;
  connect_started = true;
  // Room for one message lets close_on_strand() use try_send without waiting for the ICE task to
  // receive it.
  auto [tx, rx] = runtime::make_channel<ice::agent::Unit>(1);
  cancel_ice.emplace(std::move(tx));
  // RFC 8445 §6.1.1 with JSEP: the offerer is the controlling agent.
  const bool controlling = local_type == SdpType::Offer;
  ice_task.emplace(
      runtime::spawn(run_ice(weak_from_this(), controlling, std::move(rx), remote->ice_ufrag, remote->ice_pwd)));
  // Even while ICE is still New, connect_started now moves the public state from New to
  // Connecting.
  update_state();
}

// Builds the stack from the bottom up on the socket ICE selected. Handlers and waiting channels
// are all in place before dtls->start() at the end, so no early transition goes unseen. Both
// descriptions are set here, since maybe_connect() required them.
void PeerConnection::Impl::ice_connected(std::shared_ptr<runtime::PacketConn> conn) {
  const auto local_setup = local->setup.value_or(DtlsSetup::Actpass);
  // When the peer sent no a=setup, its role follows from its description type: an offer counts as
  // actpass, an answer as active.
  const auto remote_setup =
      remote->setup.value_or(remote_type == SdpType::Offer ? DtlsSetup::Actpass : DtlsSetup::Active);
  const auto role = dtls_role(local_setup, remote_setup);
  // The fingerprint comes from the remote description and ties the DTLS peer to the signalling: a
  // certificate that does not match it must end in Failed.
  auto created = DtlsTransport::create(strand, std::move(conn), certificate, DtlsOptions{role, remote->fingerprint});
  if (!created) {
    dtls_state = TransportState::Failed;
    update_state();
    return;
  }
  dtls = *created;
  auto sctp_created = SctpTransport::create(strand, dtls, SctpOptions{SctpOptions::default_port, remote->sctp_port});
  if (!sctp_created) {
    // update_state() has no SCTP input, so an SCTP failure is reported through the DTLS state.
    dtls_state = TransportState::Failed;
    update_state();
    return;
  }
  sctp = *sctp_created;
  // The size passed is the limit the peer advertised; kLocalMaxMessageSize is the one we advertise
  // to it.
  channels = DataChannelSet::create(strand, sctp, role, remote->max_message_size);
  channels->on_channel([weak = weak_from_this()](std::shared_ptr<DataChannel> channel) {
    auto self = weak.lock();
    if (self && self->channel_handler) self->channel_handler(std::move(channel));
  });
  for (auto& channel : pending_channels) (void)channels->adopt(channel);
  pending_channels.clear();
  dtls->on_state([weak = weak_from_this()](TransportState s) {
    auto self = weak.lock();
    if (!self) return;
    self->dtls_state = s;
    // SCTP packets travel inside DTLS, so the association can start only after the handshake. The
    // channels below are closed before update_state(), so they are told to end before the
    // application hears of a failure.
    if (s == TransportState::Connected && self->sctp) self->sctp->start();
    // Nothing reaches the association any more: its channels end now rather than never.
    if ((s == TransportState::Closed || s == TransportState::Failed) && self->channels) self->channels->close_all();
    self->update_state();
  });
  dtls->start();
}

namespace {

asio::awaitable<std::expected<Description, std::string>> offer_on_strand(ImplPtr impl) {
  auto d = impl->base_description();
  d.setup = DtlsSetup::Actpass;
  // Gathering starts with the first local description, so an offer made before that carries no
  // candidates; local_on_strand() supplies them later.
  d.candidates = impl->gathered;
  co_return Description{SdpType::Offer, write_sdp(d)};
}

asio::awaitable<std::expected<Description, std::string>> answer_on_strand(ImplPtr impl) {
  // An unset remote_type also compares unequal, so this rejects both a missing description and a
  // remote answer. Past it, remote is known to be set.
  if (impl->remote_type != SdpType::Offer) co_return std::unexpected(std::string("no remote offer"));
  auto d = impl->base_description();
  // RFC 8842 §5.3: the answerer picks a role; active makes the browser-usual choice.
  d.setup = DtlsSetup::Active;
  // The answer repeats the offer's mid so that the offerer can match the section to its own.
  d.mid = impl->remote->mid;
  d.candidates = impl->gathered;
  co_return Description{SdpType::Answer, write_sdp(d)};
}

asio::awaitable<std::expected<void, std::string>> set_local_on_strand(ImplPtr impl, Description description) {
  if (impl->closed) co_return std::unexpected(std::string("peer connection closed"));
  // Parsing comes before any write, so malformed SDP leaves the earlier description and its type
  // in place.
  auto parsed = parse_sdp(description.sdp);
  if (!parsed) co_return std::unexpected(parsed.error());
  impl->local_type = description.type;
  impl->local = std::move(*parsed);
  if (!impl->gathering_started) {
    impl->gathering_started = true;
    if (auto started = impl->agent->gather_candidates(); !started) co_return std::unexpected(started.error().display());
  }
  impl->maybe_connect();
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> set_remote_on_strand(ImplPtr impl, Description description) {
  if (impl->closed) co_return std::unexpected(std::string("peer connection closed"));
  auto parsed = parse_sdp(description.sdp);
  if (!parsed) co_return std::unexpected(parsed.error());
  impl->remote_type = description.type;
  impl->remote = std::move(*parsed);
  // Candidates inside the SDP take the same path as trickled ones, and are added before
  // maybe_connect() may start ICE.
  for (const auto& line : impl->remote->candidates) {
    // One unusable candidate (an mDNS name, a TCP one) leaves the others.
    (void)impl->add_remote_candidate(line);
  }
  impl->maybe_connect();
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> add_candidate_on_strand(ImplPtr impl, std::string line) {
  // The remote description has to come first. Until then even the empty end-of-candidates line
  // gets this error.
  if (!impl->remote) co_return std::unexpected(std::string("no remote description"));
  co_return impl->add_remote_candidate(line);
}

asio::awaitable<std::optional<Description>> local_on_strand(ImplPtr impl) {
  if (!impl->local) co_return std::nullopt;
  // Works on a copy: the stored description keeps the candidates it was set with, while the
  // written one lists those gathered by now.
  auto d = *impl->local;
  d.candidates = impl->gathered;
  d.end_of_candidates = impl->gathering_complete;
  co_return Description{*impl->local_type, write_sdp(d)};
}

asio::awaitable<std::expected<std::shared_ptr<DataChannel>, std::string>> channel_on_strand(ImplPtr impl,
                                                                                           DataChannelInit init) {
  if (impl->closed) co_return std::unexpected(std::string("peer connection closed"));
  // The set exists from ice_connected() on. Before that the caller gets a real channel at once,
  // and it joins the set when ICE has connected.
  if (impl->channels) co_return impl->channels->open_channel(std::move(init));
  auto channel = std::make_shared<DataChannel>(impl->strand, std::move(init));
  impl->pending_channels.push_back(channel);
  co_return channel;
}

// Gives the agent to the first caller and null to later ones, so a repeated close() does not close
// the agent twice.
asio::awaitable<std::shared_ptr<ice::agent::Agent>> close_on_strand(ImplPtr impl) {
  if (impl->closed) co_return nullptr;
  // Set before the teardown, so results still queued on the strand are dropped and update_state()
  // below yields Closed.
  impl->closed = true;
  if (impl->channels) impl->channels->close_all();
  // These never joined a set, so close_all() above could not reach them.
  for (auto& channel : impl->pending_channels) channel->closed();
  impl->pending_channels.clear();
  if (impl->dtls) impl->dtls->stop();
  if (impl->cancel_ice) (void)impl->cancel_ice->try_send(ice::agent::Unit{});
  if (impl->ice_task) impl->ice_task->abort();
  impl->update_state();
  co_return impl->agent;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<PeerConnection>, std::string>> PeerConnection::create(
    PeerConfiguration config) {
  auto certificate = Certificate::generate();
  if (!certificate) co_return std::unexpected(certificate.error());

  ice::agent::agent_config::AgentConfig agent_config;
  for (const auto& server : config.ice_servers) {
    for (const auto& text : server.urls) {
      auto url = ice::url::Url::parse_url(text);
      if (!url) co_return std::unexpected(fmt::format("ICE server URL {}: {}", text, url.error().display()));
      url->username = server.username;
      url->password = server.credential;
      const bool relay = url->scheme == ice::url::SchemeType::Turn || url->scheme == ice::url::SchemeType::Turns;
      // Checked here so that a TURN entry without credentials fails create() with a clear text
      // instead of surfacing later during gathering.
      if (relay && (server.username.empty() || server.credential.empty())) {
        co_return std::unexpected(
            fmt::format("ICE server URL {}: a TURN server needs a username and a credential", text));
      }
      agent_config.urls.push_back(std::move(*url));
    }
  }
  agent_config.network_types = config.network_types;
  agent_config.multicast_dns_mode = ice::mdns::MulticastDnsMode::Disabled;
  agent_config.net = config.net;
  auto agent = co_await ice::agent::Agent::new_agent(std::move(agent_config));
  if (!agent) co_return std::unexpected(agent.error().display());

  auto impl = std::make_shared<Impl>(runtime::Runtime::current()->make_strand(), std::move(*certificate));
  impl->agent = *agent;
  auto [ufrag, pwd] = co_await impl->agent->get_local_user_credentials();
  impl->ufrag = std::move(ufrag);
  impl->pwd = std::move(pwd);
  // RFC 8866 §5.2: a session id that is unique; 62 bits keep it a positive 64-bit integer.
  std::array<std::uint8_t, sizeof(std::uint64_t)> id{};
  openssl::random_bytes(id);
  impl->session_id = std::bit_cast<std::uint64_t>(id) >> 2;

  // The agent stores these callbacks and Impl owns the agent, so they hold weak references. They
  // are installed before gathering can start, so no candidate is missed.
  WeakImpl weak = impl;
  impl->agent->on_candidate([weak](ice::agent::CandidatePtr c) { return on_ice_candidate(weak, std::move(c)); });
  impl->agent->on_connection_state_change([weak](ConnectionState s) { return on_ice_state(weak, s); });
  co_return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

// Does not wait for anything: the posted lambda holds its own reference, so Impl lives at least
// until the strand has run it.
PeerConnection::~PeerConnection() {
  // close() is the orderly end; without it the ICE task at least stops.
  asio::post(impl_->strand, [impl = impl_] {
    if (impl->ice_task) impl->ice_task->abort();
  });
}

// Like the other coroutines here, this starts only when awaited, so the PeerConnection must still
// exist then. The strand step holds its own reference to Impl, and the caller resumes on its own
// executor.
asio::awaitable<std::expected<Description, std::string>> PeerConnection::create_offer() {
  co_return co_await asio::co_spawn(impl_->strand, offer_on_strand(impl_), asio::use_awaitable);
}

asio::awaitable<std::expected<Description, std::string>> PeerConnection::create_answer() {
  co_return co_await asio::co_spawn(impl_->strand, answer_on_strand(impl_), asio::use_awaitable);
}

asio::awaitable<std::expected<void, std::string>> PeerConnection::set_local_description(Description description) {
  co_return co_await asio::co_spawn(impl_->strand, set_local_on_strand(impl_, std::move(description)),
                                    asio::use_awaitable);
}

asio::awaitable<std::expected<void, std::string>> PeerConnection::set_remote_description(Description description) {
  co_return co_await asio::co_spawn(impl_->strand, set_remote_on_strand(impl_, std::move(description)),
                                    asio::use_awaitable);
}

asio::awaitable<std::expected<void, std::string>> PeerConnection::add_ice_candidate(std::string candidate) {
  co_return co_await asio::co_spawn(impl_->strand, add_candidate_on_strand(impl_, std::move(candidate)),
                                    asio::use_awaitable);
}

asio::awaitable<std::optional<Description>> PeerConnection::local_description() {
  co_return co_await asio::co_spawn(impl_->strand, local_on_strand(impl_), asio::use_awaitable);
}

asio::awaitable<std::expected<std::shared_ptr<DataChannel>, std::string>> PeerConnection::create_data_channel(
    DataChannelInit init) {
  co_return co_await asio::co_spawn(impl_->strand, channel_on_strand(impl_, std::move(init)), asio::use_awaitable);
}

// Returns before the handler is installed, and earlier candidates are not replayed to it;
// local_description() still lists them. Posting also means that a handler which replaces itself is
// not destroyed while it runs.
void PeerConnection::on_local_candidate(CandidateHandler handler) {
  asio::post(impl_->strand, [impl = impl_, h = std::move(handler)]() mutable { impl->candidate_handler = std::move(h); });
}

void PeerConnection::on_data_channel(ChannelHandler handler) {
  asio::post(impl_->strand, [impl = impl_, h = std::move(handler)]() mutable { impl->channel_handler = std::move(h); });
}

void PeerConnection::on_state(StateHandler handler) {
  asio::post(impl_->strand, [impl = impl_, h = std::move(handler)]() mutable { impl->state_handler = std::move(h); });
}

PeerConnectionState PeerConnection::state() const noexcept { return impl_->state.load(); }

asio::awaitable<void> PeerConnection::close() {
  auto agent = co_await asio::co_spawn(impl_->strand, close_on_strand(impl_), asio::use_awaitable);
  // Awaited off the strand, so callbacks the agent posts while it shuts down can still run there.
  if (agent) (void)co_await agent->close();
}

}  // namespace tavrin::rtc
