#include "audio/webrtc/session.h"

namespace tavrin::audio::webrtc::session {

using graph::NetCodec;
using graph::WebRtcProfile;

graph::NetCodec codec_of(std::uint8_t code) noexcept {
  switch (code) {
    case 0: return NetCodec::PcmF32;
    case 1: return NetCodec::PcmI16;
    default: return NetCodec::Opus;
  }
}

PeerState::PeerState(std::string k, std::shared_ptr<Connection> c)
    : key(std::move(k)), connection(std::move(c)), peer_id(std::make_shared<Guarded<std::string>>(key)) {}

WebRtcSession::WebRtcSession(std::string id, std::uint32_t bitrate, graph::OpusApplication application)
    : node_id(std::move(id)), opus_bitrate(bitrate), opus_application(application) {}

void WebRtcSession::set_profile(WebRtcProfile next) {
  profile->set(next);
  if (next == WebRtcProfile::DashboardInput) {
    channels->store(1);
    codec->store(static_cast<std::uint8_t>(NetCodec::PcmI16));
  } else {
    codec->store(requested_codec.load());
  }
}

void WebRtcSession::set_codec(NetCodec next) {
  if (profile->get() == WebRtcProfile::DashboardInput) {
    codec->store(static_cast<std::uint8_t>(NetCodec::PcmI16));
    return;
  }
  requested_codec.store(static_cast<std::uint8_t>(next));
  codec->store(static_cast<std::uint8_t>(next));
}

void WebRtcSession::set_send_consumers(std::vector<streams::SampleConsumer> consumers, std::uint32_t sample_rate) {
  {
    std::lock_guard lock(send_consumers_lock);
    send_consumers = std::move(consumers);
  }
  consumers_generation.fetch_add(1);
  send_rate->store(sample_rate);
}

}  // namespace tavrin::audio::webrtc::session
