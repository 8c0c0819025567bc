#pragma once

// The data channels of one SCTP association: stream ids allocated by DTLS role (RFC 8832 §6:
// the DTLS client takes even ids, the server odd ones), channels opened in-band with DCEP,
// messages routed by stream, closes by stream reset (RFC 8831 §6.7). All on the stack's strand.

#include "rtc/datachannel/data_channel.h"
#include "rtc/dtls/dtls_transport.h"
#include "rtc/sctp/sctp_transport.h"

#include <expected>
#include <map>
#include <memory>

namespace tavrin::rtc {

class DataChannelSet final : public std::enable_shared_from_this<DataChannelSet> {
 public:
  using ChannelHandler = std::function<void(std::shared_ptr<DataChannel>)>;

  // `remote_max_message_size` is the peer's a=max-message-size.
  static std::shared_ptr<DataChannelSet> create(boost::asio::any_io_executor strand,
                                                std::shared_ptr<SctpTransport> sctp, DtlsRole role,
                                                std::size_t remote_max_message_size);

  // Opens at once if the association is up, else as soon as it is. Error: "no free stream id".
  std::expected<std::shared_ptr<DataChannel>, std::string> open_channel(DataChannelInit init);
  // The same for a channel made before the association (on the same strand).
  std::expected<void, std::string> adopt(const std::shared_ptr<DataChannel>& channel);
  // Channels the peer opened.
  void on_channel(ChannelHandler handler) { channel_handler_ = std::move(handler); }
  void on_state(SctpTransport::StateHandler handler) { state_handler_ = std::move(handler); }
  // Every channel ends (Closed) and the association stops.
  void close_all();

  // For DataChannel.
  SctpTransport::SendResult send(std::uint16_t stream, bool binary, std::span<const std::uint8_t> data,
                                 bool unordered);
  void reset_stream(std::uint16_t stream);
  std::size_t max_message_size() const noexcept { return max_message_size_; }

 private:
  DataChannelSet(boost::asio::any_io_executor strand, std::shared_ptr<SctpTransport> sctp, DtlsRole role,
                 std::size_t max_message_size);
  void wire();
  void send_open(const std::shared_ptr<DataChannel>& channel);
  void on_sctp_message(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data);
  void on_sctp_state(TransportState state);

  boost::asio::any_io_executor strand_;
  std::shared_ptr<SctpTransport> sctp_;
  DtlsRole role_;
  std::size_t max_message_size_;
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels_;
  std::vector<std::shared_ptr<DataChannel>> waiting_for_association_;
  ChannelHandler channel_handler_;
  SctpTransport::StateHandler state_handler_;
};

}  // namespace tavrin::rtc
