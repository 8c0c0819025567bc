/*
 * Gives the graph builder one interface to several kinds of network audio. The receiver methods
 * return a consumer handle or an error; the sender methods take over the sample consumers and
 * return only success or an error. The object holds just a reference to the runtime, and the
 * sessions themselves live elsewhere.
 */
#pragma once

// The output graphs' way to the network audio that this build carries: LAN receivers and
// senders, collaborator sessions and text-to-speech sessions, through their process-wide
// registries, on one asynchronous runtime.

#include "audio/pipeline/dag/net_neighbours.h"
#include "runtime/runtime.h"

namespace tavrin::audio::netaudio {

// Has no destructor of its own and keeps no handles, so destroying it does not release the
// receivers or senders it asked for.
class LanNeighbours final : public pipeline::dag::NetNeighbours {
 public:
  // `rt` is kept by reference and must outlive this object.
  explicit LanNeighbours(runtime::Runtime& rt) : rt_(rt) {}

  std::expected<stream_recv::ConsumerHandle, error::AppError> lan_receiver(std::string_view node_id,
                                                                           std::uint16_t port,
                                                                           std::uint32_t channels,
                                                                           std::uint32_t output_rate,
                                                                           bool realtime) override;
  std::expected<stream_recv::ConsumerHandle, error::AppError> webrtc_receiver(const graph::InputSpec::WebRtc& spec,
                                                                              std::uint32_t output_rate,
                                                                              bool realtime) override;
  std::expected<stream_recv::ConsumerHandle, error::AppError> tts_receiver(const graph::InputSpec::Tts& spec,
                                                                           std::uint32_t output_rate,
                                                                           bool realtime) override;
  std::expected<void, error::AppError> net_sender(const graph::OutputSpec::NetSender& spec,
                                                  std::vector<streams::SampleConsumer> channels) override;
  // Unlike net_sender, this takes the sample rate of the consumers and passes it to the session.
  std::expected<void, error::AppError> webrtc_sender(const graph::OutputSpec::WebRtc& spec,
                                                     std::vector<streams::SampleConsumer> channels,
                                                     std::uint32_t sample_rate) override;

 private:
  // Used by the LAN receiver and sender; the WebRTC and speech methods do not need it.
  runtime::Runtime& rt_;
};

}  // namespace tavrin::audio::netaudio
