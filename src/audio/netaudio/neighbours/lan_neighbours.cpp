/*
 * Connects graph inputs and outputs to network and speech sessions. Each method finds or creates
 * the session in its registry; the receiving ones then register a consumer at the caller's output
 * rate and return its handle, while the sending ones pass on their settings and move the sample
 * consumers in. Nothing is kept here between calls, so asking again for the same node goes back
 * through the registry.
 */
#include "audio/netaudio/neighbours/lan_neighbours.h"

#include "audio/netaudio/receiver/net_receiver.h"
#include "audio/netaudio/sender/net_sender.h"
#include "audio/tts_stream/session.h"
#include "audio/webrtc/registry.h"

#include <algorithm>
#include <climits>

namespace tavrin::audio::netaudio {

std::expected<stream_recv::ConsumerHandle, error::AppError> LanNeighbours::lan_receiver(std::string_view node_id,
                                                                                        std::uint16_t port,
                                                                                        std::uint32_t channels,
                                                                                        std::uint32_t output_rate,
                                                                                        bool realtime) {
  // A node already listening on this port keeps its receiver and takes on the new channel limit;
  // another port replaces the receiver.
  auto receiver = receiver::get_or_create(rt_, std::string(node_id), port, channels);
  return receiver->fanout().register_consumer(output_rate, realtime);
}

std::expected<stream_recv::ConsumerHandle, error::AppError> LanNeighbours::webrtc_receiver(
    const graph::InputSpec::WebRtc& spec, std::uint32_t output_rate, bool realtime) {
  auto session = webrtc::registry::get_or_create(spec.node_id, spec.opus_bitrate, spec.opus_application);
  return session->inbound->register_consumer(output_rate, realtime);
}

std::expected<stream_recv::ConsumerHandle, error::AppError> LanNeighbours::tts_receiver(
    const graph::InputSpec::Tts& spec, std::uint32_t output_rate, bool realtime) {
  auto session = tts_stream::get_or_create(spec.event_id, spec.language);
  // Creating a speech session can fail, and its error goes to the caller unchanged.
  if (!session) return std::unexpected(std::move(session.error()));
  return (*session)->register_consumer(output_rate, realtime);
}

std::expected<void, error::AppError> LanNeighbours::net_sender(const graph::OutputSpec::NetSender& spec,
                                                               std::vector<streams::SampleConsumer> channels) {
  sender::SenderSettings settings;
  const auto& a = spec.target.address;
  if (spec.target.family == graph::SocketAddress::Family::V4) {
    // An IPv4 address occupies the first four bytes of the array.
    settings.target.ip = boost::asio::ip::address_v4({a[0], a[1], a[2], a[3]});
  } else {
    boost::asio::ip::address_v6::bytes_type bytes;
    // std::copy writes as many bytes as the source holds, so that must not exceed the 16 of an
    // IPv6 address.
    std::copy(a.begin(), a.end(), bytes.begin());
    settings.target.ip = boost::asio::ip::address_v6(bytes);
  }
  settings.target.port = spec.target.port;
  settings.codec = spec.codec;
  // The bound comes before the cast, so a large unsigned rate cannot turn negative: 3000000000
  // becomes 2147483647.
  settings.bitrate = static_cast<std::int32_t>(std::min<std::uint32_t>(spec.opus_bitrate, INT32_MAX));
  settings.application = spec.opus_application;
  sender::get_or_create(rt_, spec.node_id, settings)->set_send_consumers(std::move(channels));
  return {};
}

std::expected<void, error::AppError> LanNeighbours::webrtc_sender(const graph::OutputSpec::WebRtc& spec,
                                                                  std::vector<streams::SampleConsumer> channels,
                                                                  std::uint32_t sample_rate) {
  auto session = webrtc::registry::get_or_create(spec.node_id, spec.opus_bitrate, spec.opus_application);
  // Profile and codec are set first, so they are in place when the consumers arrive.
  session->set_profile(spec.profile);
  session->set_codec(spec.codec);
  session->set_send_consumers(std::move(channels), sample_rate);
  return {};
}

}  // namespace tavrin::audio::netaudio
