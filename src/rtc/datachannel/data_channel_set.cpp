/*
 * Maps stream ids to channels and connects them to one SCTP association. wire() subscribes to its
 * events; messages and resets are then routed through channels_ by stream id. A local channel gets
 * its id in adopt() and is announced by a DCEP Open, at once or when the association connects, and
 * it opens on the peer's Ack or first data. A channel the peer announces is created, acknowledged
 * and opened in one step. The map holds a channel until its stream is reset or the association
 * ends.
 */
#include "rtc/datachannel/data_channel_set.h"

#include "rtc/datachannel/dcep.h"

namespace tavrin::rtc {

namespace {
// Ids below the stream count the association negotiates.
constexpr std::uint16_t kMaxStreamId = 1023;
}  // namespace

DataChannelSet::DataChannelSet(boost::asio::any_io_executor strand, std::shared_ptr<SctpTransport> sctp,
                               DtlsRole role, std::size_t max_message_size)
    : strand_(std::move(strand)), sctp_(std::move(sctp)), role_(role), max_message_size_(max_message_size) {}

std::shared_ptr<DataChannelSet> DataChannelSet::create(boost::asio::any_io_executor strand,
                                                       std::shared_ptr<SctpTransport> sctp, DtlsRole role,
                                                       std::size_t remote_max_message_size) {
  std::shared_ptr<DataChannelSet> set(
      new DataChannelSet(std::move(strand), std::move(sctp), role, remote_max_message_size));
  // shared_from_this() in wire() needs an owning shared_ptr, so this cannot happen in the
  // constructor.
  set->wire();
  return set;
}

void DataChannelSet::wire() {
  // The set owns sctp_, and sctp_ holds these callbacks; strong pointers in them would keep both
  // alive.
  std::weak_ptr<DataChannelSet> weak = shared_from_this();
  sctp_->on_message([weak](std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data) {
    if (auto self = weak.lock()) self->on_sctp_message(stream, ppid, data);
  });
  sctp_->on_stream_reset([weak](std::uint16_t stream) {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->channels_.find(stream);
    if (it == self->channels_.end()) return;
    // remote_reset() runs the close handler, which could change the map; the copy keeps the
    // channel alive, and the erase goes by id, not by iterator.
    auto channel = it->second;
    channel->remote_reset();
    if (channel->state() == DataChannelState::Closed) self->channels_.erase(stream);
  });
  sctp_->on_writable([weak] {
    auto self = weak.lock();
    if (!self) return;
    for (auto& [id, channel] : self->channels_) {
      // The send buffer is shared by the association, so once one channel finds it full the others
      // would too. Lower ids go first.
      if (!channel->flush()) break;
    }
  });
  sctp_->on_state([weak](TransportState state) {
    if (auto self = weak.lock()) self->on_sctp_state(state);
  });
}

std::expected<std::shared_ptr<DataChannel>, std::string> DataChannelSet::open_channel(DataChannelInit init) {
  auto channel = std::make_shared<DataChannel>(strand_, std::move(init));
  if (auto adopted = adopt(channel); !adopted) return std::unexpected(adopted.error());
  return channel;
}

std::expected<void, std::string> DataChannelSet::adopt(const std::shared_ptr<DataChannel>& channel) {
  // RFC 8832 §6: the DTLS client uses even stream ids, the server odd ones.
  std::uint16_t id = role_ == DtlsRole::Client ? 0 : 1;
  // Takes the lowest free id of our parity: a client with 0 and 2 in use gets 4, and after 1022
  // there is none left. Ids of closed channels are reused.
  while (channels_.contains(id)) {
    if (id + 2 > kMaxStreamId) return std::unexpected(std::string("no free stream id"));
    id = static_cast<std::uint16_t>(id + 2);
  }
  channel->attach(weak_from_this(), id);
  channels_.emplace(id, channel);
  if (sctp_->state() == TransportState::Connected) {
    send_open(channel);
  } else {
    waiting_for_association_.push_back(channel);
  }
  return {};
}

void DataChannelSet::send_open(const std::shared_ptr<DataChannel>& channel) {
  dcep::Open open;
  open.channel_type = channel->ordered() ? dcep::ChannelType::Reliable : dcep::ChannelType::ReliableUnordered;
  open.label = channel->label();
  open.protocol = channel->protocol();
  // RFC 8832 §6: DCEP messages go ordered and reliably.
  (void)sctp_->send(channel->id(), Ppid::Dcep, dcep::encode(open), false);
}

void DataChannelSet::on_sctp_message(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data) {
  auto it = channels_.find(stream);
  if (ppid == static_cast<std::uint32_t>(Ppid::Dcep)) {
    auto message = dcep::decode(data);
    if (!message) return;  // not a message we can act on: nothing to answer
    if (std::holds_alternative<dcep::Ack>(*message)) {
      if (it != channels_.end()) it->second->opened();
      return;
    }
    if (it != channels_.end()) return;  // the stream is taken
    const auto& open = std::get<dcep::Open>(*message);
    auto channel = std::make_shared<DataChannel>(
        strand_, DataChannelInit{open.label, open.protocol, !dcep::unordered(open.channel_type)});
    channel->attach(weak_from_this(), stream);
    channels_.emplace(stream, channel);
    (void)sctp_->send(stream, Ppid::Dcep, dcep::encode(dcep::Ack{}), false);
    // Opened before the handler sees it, so the application can send from there.
    channel->opened();
    if (channel_handler_) channel_handler_(channel);
    return;
  }
  if (it == channels_.end()) return;
  bool binary = true;
  bool empty = false;
  // SCTP cannot carry an empty message, so empty ones have their own identifiers and whatever
  // payload comes with them is discarded.
  switch (static_cast<Ppid>(ppid)) {
    case Ppid::String: binary = false; break;
    case Ppid::Binary: break;
    case Ppid::StringEmpty: binary = false; empty = true; break;
    case Ppid::BinaryEmpty: empty = true; break;
    default: return;
  }
  // RFC 8832 §6: the peer may send before our ACK arrives; its data means it has the channel.
  it->second->opened();
  DataChannelMessage message{binary, empty ? std::vector<std::uint8_t>{}
                                           : std::vector<std::uint8_t>(data.begin(), data.end())};
  it->second->received(std::move(message));
}

void DataChannelSet::on_sctp_state(TransportState state) {
  if (state == TransportState::Connected) {
    auto waiting = std::move(waiting_for_association_);
    for (auto& channel : waiting) {
      // A channel closed while waiting is past Connecting and is not announced.
      if (channel->state() == DataChannelState::Connecting) send_open(channel);
    }
  } else if (state == TransportState::Failed || state == TransportState::Closed) {
    // Moved out first: close handlers run inside the loop and may come back to this set, which
    // must not disturb the iteration.
    auto channels = std::move(channels_);
    channels_.clear();
    for (auto& [id, channel] : channels) channel->closed();
  }
  if (state_handler_) state_handler_(state);
}

void DataChannelSet::close_all() {
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, channel] : channels) channel->closed();
  // The map has been emptied by now, so a state change reported by stop() finds none of these
  // channels to close again.
  sctp_->stop();
}

SctpTransport::SendResult DataChannelSet::send(std::uint16_t stream, bool binary, std::span<const std::uint8_t> data,
                                               bool unordered) {
  const Ppid ppid = binary ? (data.empty() ? Ppid::BinaryEmpty : Ppid::Binary)
                           : (data.empty() ? Ppid::StringEmpty : Ppid::String);
  return sctp_->send(stream, ppid, data, unordered);
}

void DataChannelSet::reset_stream(std::uint16_t stream) { sctp_->reset_stream(stream); }

}  // namespace tavrin::rtc
