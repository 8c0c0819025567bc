#pragma once

// What compiling a graph needs of the network side: the consumer registrations of receiving
// inputs (LAN receivers, WebRTC collaborators, text-to-speech sessions) and the hand-over of a
// wire output's send rings to its LAN sender or WebRTC session. The process-wide registries of
// those sources and senders stand behind it; tests put their own behind it.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "audio/graph/valid_graph.h"
#include "audio/stream_recv/consumer_handle.h"
#include "audio/streams/spsc_ring.h"
#include "error/app_error.h"

namespace tavrin::audio::pipeline::dag {

class NetNeighbours {
 public:
  virtual ~NetNeighbours() = default;

  // A consumer on the fan-out of the node's LAN receiver, made and started on first use; it
  // plays channel indices below `channels`.
  virtual std::expected<stream_recv::ConsumerHandle, error::AppError> lan_receiver(std::string_view node_id,
                                                                                   std::uint16_t port,
                                                                                   std::uint32_t channels,
                                                                                   std::uint32_t output_rate,
                                                                                   bool realtime) = 0;
  // A consumer on the inbound fan-out of the collaborator node's WebRTC session.
  virtual std::expected<stream_recv::ConsumerHandle, error::AppError> webrtc_receiver(
      const graph::InputSpec::WebRtc& spec, std::uint32_t output_rate, bool realtime) = 0;
  // A consumer on the mono feed of the text-to-speech session of the event and language; the
  // session's own errors ("TTS event is missing." …) pass through unchanged.
  virtual std::expected<stream_recv::ConsumerHandle, error::AppError> tts_receiver(const graph::InputSpec::Tts& spec,
                                                                                   std::uint32_t output_rate,
                                                                                   bool realtime) = 0;
  // Gives the node's LAN sender (made on first use) its send rings, one per channel in order.
  virtual std::expected<void, error::AppError> net_sender(const graph::OutputSpec::NetSender& spec,
                                                          std::vector<streams::SampleConsumer> channels) = 0;
  // Sets the collaborator session's profile, then its codec, then its send rings.
  virtual std::expected<void, error::AppError> webrtc_sender(const graph::OutputSpec::WebRtc& spec,
                                                             std::vector<streams::SampleConsumer> channels,
                                                             std::uint32_t sample_rate) = 0;
};

// For builds and processes without network audio: every call fails with the stream error
// "network audio is not available".
NetNeighbours& no_network() noexcept;

// The process's network audio: what start-up installed, no_network() until then.
NetNeighbours& network() noexcept;
// Start-up, before any pipeline runs; `net` outlives every pipeline.
void install_network(NetNeighbours& net) noexcept;

}  // namespace tavrin::audio::pipeline::dag
