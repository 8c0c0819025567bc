/*
 * Drives one SCTP association on a usrsctp socket whose packets travel through lower_. Packets
 * from lower_ enter usrsctp_conninput and come back through receive_cb as messages or
 * notifications; send goes the other way, and handle_packet_out passes finished packets to lower_.
 * usrsctp is given an id instead of a pointer, so a callback for a transport that is gone finds
 * nothing. The handle_ methods the callbacks use post to strand_, where state_, partial_ and the
 * handlers are used without a lock, so the other methods must run there too. create comes first,
 * then start; Failed and Closed are final.
 */
#include "rtc/sctp/sctp_transport.h"

#include "rtc/sctp/sctp_engine.h"

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <usrsctp.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tavrin::rtc {

namespace asio = boost::asio;

namespace {

// RFC 8831 §6.2: up to 65535 streams may be negotiated; a thousand channels is plenty here.
constexpr std::uint16_t kStreams = 1024;
// A lost packet of a live stream holds every message behind it on its ordered stream: it is sent
// again about a round trip later (the timer follows the measured round trip, at least
// SctpOptions::rto_min_ms), not a second later; backing off stops at rto_max_ms (also the start
// value, which usrsctp wants within the bounds), well above a 200 ms round trip. 150
// retransmissions in a row are a minute.
constexpr std::uint16_t kMaxRetransmissions = 150;

// Runs inside usrsctp, so it copies the bytes and leaves the rest to handle_incoming. A return of
// 1 tells usrsctp that the call was handled.
int receive_cb(struct socket* /*sock*/, union sctp_sockstore /*addr*/, void* data, std::size_t length,
               struct sctp_rcvinfo info, int flags, void* ulp_info) {
  if (data == nullptr) return 1;  // the association is gone
  // ulp_info is the id given to usrsctp_socket, not a pointer to dereference. The shared_ptr that
  // find returns keeps the transport alive until the call is over.
  auto transport = sctp_engine::find(reinterpret_cast<std::uintptr_t>(ulp_info));
  if (transport) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // usrsctp leaves the PPID in network byte order, hence ntohl here and htonl in send; the
    // stream id and TSN are already in host order.
    transport->handle_incoming(std::vector<std::uint8_t>(bytes, bytes + length), info.rcv_sid,
                               ntohl(info.rcv_ppid), info.rcv_tsn, flags);
  }
  // Outside the if on purpose: the buffer is ours even when the transport is no longer found, and
  // would leak otherwise.
  std::free(data);  // usrsctp hands the buffer over
  return 1;
}

// Called when the send buffer has at least the threshold given to usrsctp_socket free again.
int send_cb(struct socket* /*sock*/, std::uint32_t /*sb_free*/, void* ulp_info) {
  if (auto transport = sctp_engine::find(reinterpret_cast<std::uintptr_t>(ulp_info))) transport->handle_writable();
  return 0;
}

// The length comes from T, so this fits options of fixed size. One with a trailing list, as in
// reset_stream, has to call usrsctp_setsockopt itself.
template <typename T>
bool set_option(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, static_cast<socklen_t>(sizeof(value))) == 0;
}

// Reads errno, so call it right after the failing call, before anything else can change it.
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

}  // namespace

SctpTransport::SctpTransport(asio::any_io_executor strand, std::shared_ptr<Transport> lower, SctpOptions options)
    : strand_(std::move(strand)), lower_(std::move(lower)), options_(options) {}

// Each error return builds its text before `t` is destroyed, so errno is read before the
// destructor's cleanup. The destructor then closes the socket, if there is one, and detaches the
// id.
std::expected<std::shared_ptr<SctpTransport>, std::string> SctpTransport::create(asio::any_io_executor strand,
                                                                                std::shared_ptr<Transport> lower,
                                                                                SctpOptions options) {
  std::shared_ptr<SctpTransport> t(new SctpTransport(strand, std::move(lower), options));
  // Attaching comes before the socket, because the id it returns serves as the usrsctp address, as
  // the callbacks' ulp_info and as the address bound below.
  t->id_ = sctp_engine::attach(t, strand);
  void* addr = reinterpret_cast<void*>(t->id_);
  usrsctp_register_address(addr);
  // Half the send buffer must be free before send_cb reports room: with the default 1048576 bytes
  // that is 524288. A sender that was refused thus resumes with space for many messages.
  const auto threshold = static_cast<std::uint32_t>(options.buffer_bytes / 2);
  t->socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receive_cb, send_cb, threshold, addr);
  if (t->socket_ == nullptr) return std::unexpected(errno_text("create SCTP socket"));
  struct socket* s = t->socket_;
  // Must precede start and send: usrsctp_connect then returns with EINPROGRESS, and a full buffer
  // gives EWOULDBLOCK instead of blocking the strand.
  usrsctp_set_non_blocking(s, 1);

  // Closing aborts at once rather than lingering on a transport that is going away.
  struct linger no_linger{1, 0};
  struct sctp_assoc_value reset{};
  // SCTP_FUTURE_ASSOC, here and below, applies the option to the association that start will make,
  // as none exists yet.
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  struct sctp_initmsg init{};
  // Stream ids run from 0 to 1023 at most; the peer's own limits may lower the count during the
  // handshake.
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  const int on = 1;
  const int buffer = static_cast<int>(options.buffer_bytes);
  // Messages we accept arrive whole, so usrsctp keeps each stream's order; only a longer one
  // (dropped anyway) comes in pieces, and later messages may pass it.
  const auto pd_point = static_cast<std::uint32_t>(options.max_message_size);
  // A live stream cannot wait out a doubling retransmission timer: after a stall the data moves
  // again within half a second of the link. With retransmissions that frequent the association gives
  // up only after a minute of them; the ICE agent decides about a peer that is gone before that.
  struct sctp_rtoinfo rto {};
  rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
  // The initial value is used until a round trip has been measured, so with the defaults a lost
  // first handshake packet is sent again after about 400 ms.
  rto.srto_initial = options.rto_max_ms;
  rto.srto_max = options.rto_max_ms;
  rto.srto_min = options.rto_min_ms;
  struct sctp_assocparams assoc {};
  assoc.sasoc_assoc_id = SCTP_FUTURE_ASSOC;
  // Set here for the association and below for its path. At the 400 ms ceiling, 150 timeouts take
  // 150 * 0.4 = 60 seconds.
  assoc.sasoc_asocmaxrxt = kMaxRetransmissions;
  struct sctp_paddrparams path {};
  path.spp_assoc_id = SCTP_FUTURE_ASSOC;
  path.spp_pathmaxrxt = kMaxRetransmissions;
  // Every packet with data is acknowledged at once: the sender learns of a gap within a round
  // trip, and its round-trip measure (so its retransmission timer) holds no SACK delay.
  struct sctp_sack_info sack {};
  sack.sack_assoc_id = SCTP_FUTURE_ASSOC;
  sack.sack_freq = 1;
  // The && chain stops at the first option that fails, which leaves that option's errno for the
  // error text below.
  bool ok =
      set_option(s, SOL_SOCKET, SO_LINGER, no_linger) && set_option(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
      set_option(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) && set_option(s, IPPROTO_SCTP, SCTP_NODELAY, on) &&
      set_option(s, IPPROTO_SCTP, SCTP_INITMSG, init) && set_option(s, SOL_SOCKET, SO_SNDBUF, buffer) &&
      set_option(s, SOL_SOCKET, SO_RCVBUF, buffer) &&
      set_option(s, IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, pd_point) &&
      set_option(s, IPPROTO_SCTP, SCTP_RTOINFO, rto) && set_option(s, IPPROTO_SCTP, SCTP_ASSOCINFO, assoc) &&
      set_option(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path) && set_option(s, IPPROTO_SCTP, SCTP_DELAYED_SACK, sack);
  // These are the events handle_notification acts on: association state, stream resets, and a send
  // buffer that has run dry.
  for (int type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT}) {
    struct sctp_event event{};
    event.se_assoc_id = SCTP_FUTURE_ASSOC;
    event.se_type = static_cast<std::uint16_t>(type);
    event.se_on = 1;
    ok = ok && set_option(s, IPPROTO_SCTP, SCTP_EVENT, event);
  }
  if (!ok) return std::unexpected(errno_text("configure SCTP socket"));

  struct sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(options.local_port);
  local.sconn_addr = addr;
  if (usrsctp_bind(s, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
    return std::unexpected(errno_text("bind SCTP socket"));
  }

  // A weak pointer, because the transport owns lower_ and lower_ keeps this handler: a shared one
  // would form a cycle and neither would be freed.
  std::weak_ptr<SctpTransport> weak = t;
  t->lower_->on_recv([weak](std::span<const std::uint8_t> packet) {
    auto self = weak.lock();
    // close_socket nulls socket_ and deregisters the address, so packets that arrive after that
    // are dropped here.
    if (!self || self->socket_ == nullptr) return;
    usrsctp_conninput(reinterpret_cast<void*>(self->id_), packet.data(), packet.size(), 0);
  });
  return t;
}

// The socket is closed while the id is still attached, since closing uses that id as its address.
SctpTransport::~SctpTransport() {
  close_socket();
  sctp_engine::detach(id_);
}

// Acts once, from New; later calls and calls after stop do nothing. Success here means only that
// the handshake has begun: Connected comes later, through the SCTP_COMM_UP notification.
void SctpTransport::start() {
  if (state_ != TransportState::New || socket_ == nullptr) return;
  set_state(TransportState::Connecting);
  struct sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(options_.remote_port);
  // The remote address is the same id as the local one. It only tells usrsctp which registered
  // address to output on, while lower_ decides where packets really go.
  remote.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_connect(socket_, reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote)) != 0 &&
      errno != EINPROGRESS) {
    set_state(TransportState::Failed);
    return;
  }
  // Set after connecting, because the option names the peer's address and that path exists only
  // once usrsctp_connect has created it.
  struct sctp_paddrparams params{};
  std::memcpy(&params.spp_address, &remote, sizeof(remote));
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = options_.path_mtu;
  (void)set_option(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
}

// After a failure the socket is already gone and set_state keeps Failed, so stop then changes
// nothing and the state handler is not called again.
void SctpTransport::stop() {
  close_socket();
  set_state(TransportState::Closed);
}

// Reached from stop, from set_state and from the destructor, so a second call must do nothing; the
// null check provides that. The address is deregistered last, after usrsctp has finished closing
// with it.
void SctpTransport::close_socket() {
  if (socket_ == nullptr) return;
  usrsctp_shutdown(socket_, SHUT_RDWR);
  usrsctp_close(socket_);
  socket_ = nullptr;
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
}

// Hands one message to usrsctp without keeping a copy here: after WouldBlock the caller still has
// to hold the data and offer it again.
SctpTransport::SendResult SctpTransport::send(std::uint16_t stream, Ppid ppid, std::span<const std::uint8_t> data,
                                              bool unordered) {
  // Also guards socket_: leaving Connected is what closes the socket, so it is not null past this
  // line.
  if (state_ != TransportState::Connected) return SendResult::Failed;
  struct sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(static_cast<std::uint32_t>(ppid));
  spa.sendv_sndinfo.snd_flags = static_cast<std::uint16_t>(SCTP_EOR | (unordered ? SCTP_UNORDERED : 0));
  // RFC 8831 §6.6: empty messages travel as one zero byte under the "empty" PPIDs.
  static constexpr std::uint8_t kZero = 0;
  const void* bytes = data.empty() ? &kZero : data.data();
  const std::size_t length = data.empty() ? 1 : data.size();
  const auto sent = usrsctp_sendv(socket_, bytes, length, nullptr, 0, &spa, static_cast<socklen_t>(sizeof(spa)),
                                  SCTP_SENDV_SPA, 0);
  if (sent >= 0) return SendResult::Sent;
  // A full buffer is the one error worth retrying; others, such as a stream id beyond the
  // negotiated count, count as Failed.
  return errno == EWOULDBLOCK || errno == EAGAIN ? SendResult::WouldBlock : SendResult::Failed;
}

void SctpTransport::reset_stream(std::uint16_t stream) {
  if (socket_ == nullptr || state_ != TransportState::Connected) return;
  // sctp_reset_streams ends in a list of stream ids that its sizeof leaves out, so room for one
  // 16-bit id is added.
  const std::size_t size = sizeof(sctp_reset_streams) + sizeof(std::uint16_t);
  std::vector<std::uint8_t> storage(size);
  auto* srs = reinterpret_cast<sctp_reset_streams*>(storage.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = stream;
  (void)usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(size));
}

// Posting keeps lower_->send out of usrsctp's locks and on the strand. The weak pointer lets
// packets still queued when the transport dies be dropped.
void SctpTransport::handle_packet_out(std::vector<std::uint8_t> packet) {
  asio::post(strand_, [weak = weak_from_this(), packet = std::move(packet)] {
    if (auto self = weak.lock()) (void)self->lower_->send(packet);
  });
}

// Gathers pieces into whole messages on the strand. Notifications take the same route, so they
// stay in order with the data around them.
void SctpTransport::handle_incoming(std::vector<std::uint8_t> data, std::uint16_t stream, std::uint32_t ppid,
                                    std::uint32_t tsn, int flags) {
  asio::post(strand_, [weak = weak_from_this(), data = std::move(data), stream, ppid, tsn, flags]() mutable {
    auto self = weak.lock();
    if (!self || self->state_ == TransportState::Closed) return;
    if ((flags & MSG_NOTIFICATION) != 0) {
      self->handle_notification(data);
      return;
    }
    const bool last = (flags & MSG_EOR) != 0;
    std::vector<std::uint8_t> whole;
    const auto it = self->partial_.find({stream, tsn});
    // The usual case: the whole message came in one call, so it is swapped out without touching
    // partial_.
    if (it == self->partial_.end() && last) {
      if (data.size() > self->options_.max_message_size) return;
      whole.swap(data);
    } else {
      auto& partial = it != self->partial_.end() ? it->second : self->partial_[{stream, tsn}];
      // Checked before appending, so the store never exceeds the limit. With 262144 bytes held and
      // a maximum of 262144, a further 37856 would make 300000: the message is marked as discarded
      // instead.
      if (!partial.discarding && partial.data.size() + data.size() > self->options_.max_message_size) {
        partial.discarding = true;
        // Swapping with an empty vector frees the memory at once, where clear would keep the
        // capacity until the last piece came. The entry itself stays, so that later pieces are
        // recognised and dropped.
        std::vector<std::uint8_t>().swap(partial.data);
      }
      if (!partial.discarding) partial.data.insert(partial.data.end(), data.begin(), data.end());
      if (!last) return;
      // Read before the erase, which destroys the entry that `partial` refers to.
      const bool keep = !partial.discarding;
      whole.swap(partial.data);
      self->partial_.erase({stream, tsn});
      if (!keep) return;
    }
    // The empty PPIDs carry one filler byte, as in send, so the handler is given an empty span
    // instead of that byte.
    const bool empty = ppid == static_cast<std::uint32_t>(Ppid::StringEmpty) ||
                       ppid == static_cast<std::uint32_t>(Ppid::BinaryEmpty);
    if (self->message_handler_) {
      self->message_handler_(stream, ppid, empty ? std::span<const std::uint8_t>{} : std::span(whole));
    }
  });
}

void SctpTransport::handle_writable() {
  asio::post(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->writable_handler_) self->writable_handler_();
  });
}

// Runs on the strand from handle_incoming, outside usrsctp's callback, so it may close the socket.
// Structures are copied out with memcpy because the byte buffer promises no alignment for them.
void SctpTransport::handle_notification(std::span<const std::uint8_t> data) {
  if (data.size() < sizeof(sctp_notification::sctp_tlv)) return;
  sctp_notification::sctp_tlv header{};
  std::memcpy(&header, data.data(), sizeof(header));
  switch (header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (data.size() < sizeof(sctp_assoc_change)) return;
      sctp_assoc_change change{};
      std::memcpy(&change, data.data(), sizeof(change));
      if (change.sac_state == SCTP_COMM_UP) {
        set_state(TransportState::Connected);
      } else if (change.sac_state == SCTP_COMM_LOST || change.sac_state == SCTP_CANT_STR_ASSOC) {
        set_state(TransportState::Failed);
      } else if (change.sac_state == SCTP_SHUTDOWN_COMP) {
        set_state(TransportState::Closed);
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      if (data.size() < sizeof(sctp_stream_reset_event)) return;
      sctp_stream_reset_event event{};
      std::memcpy(&event, data.data(), sizeof(event));
      if ((event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0) return;
      // Our own outgoing reset is reported by the same event; only the peer's reset of a stream we
      // receive on goes further.
      if ((event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) == 0) return;
      const std::size_t count = (std::min<std::size_t>(event.strreset_length, data.size()) -
                                 sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t);
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t stream = 0;
        std::memcpy(&stream, data.data() + sizeof(sctp_stream_reset_event) + i * sizeof(std::uint16_t),
                    sizeof(stream));
        // The rest of an unfinished message will not come after a reset. Keys sort by stream and
        // then TSN, so for stream 4 this range covers {4, 0} to {4, 4294967295} and leaves streams
        // 3 and 5 alone.
        partial_.erase(partial_.lower_bound({stream, 0}),
                       partial_.upper_bound({stream, std::numeric_limits<std::uint32_t>::max()}));
        if (reset_handler_) reset_handler_(stream);
      }
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      // The buffer has emptied completely, which also means room; the handler can therefore be
      // called without a preceding WouldBlock.
      if (writable_handler_) writable_handler_();
      break;
    default: break;
  }
}

void SctpTransport::set_state(TransportState next) {
  // Repeats are ignored and the final states are never left, so a late SCTP_COMM_UP cannot revive
  // a stopped transport.
  if (next == state_ || state_ == TransportState::Failed || state_ == TransportState::Closed) return;
  state_ = next;
  // The socket is closed before the handler runs, so a handler that calls send or stop finds the
  // transport already shut down.
  if (next == TransportState::Failed || next == TransportState::Closed) close_socket();
  if (state_handler_) state_handler_(next);
}

}  // namespace tavrin::rtc
