/*
 * Keeps a session's profile, codec and channel count consistent with each other, and hands over
 * the send consumers when they are replaced. requested_codec remembers the choice made outside
 * DashboardInput, while codec is the one in effect.
 */
#include "audio/webrtc/session.h"

#include <chrono>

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

std::uint64_t steady_ms() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// peer_id is built from the member key, since k has been moved from by then; key is declared first
// and so is ready.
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
    // Brings back the last codec asked for outside DashboardInput, or the initial 2 if there was
    // none; the channel count stays as it is.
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
    // The replaced consumers queue up behind those retired earlier: with 12 waiting and 8 more
    // there are 20, so the 4 oldest are erased to leave 16.
    std::lock_guard lock(send_consumers_lock);
    for (std::size_t i = 0; i < send_consumers.size(); ++i)
      retired_consumers.emplace_back(i, std::move(send_consumers[i]));
    // Rebuilds faster than the encode task ticks: the oldest rings go first.
    if (retired_consumers.size() > MAX_RETIRED_CONSUMERS)
      retired_consumers.erase(retired_consumers.begin(),
                              retired_consumers.end() - static_cast<std::ptrdiff_t>(MAX_RETIRED_CONSUMERS));
    send_consumers = std::move(consumers);
  }
  // Raised after the new consumers are in place, so a task that sees the new number finds them, or
  // later ones, under the lock.
  consumers_generation.fetch_add(1);
  send_rate->store(sample_rate);
}

}  // namespace tavrin::audio::webrtc::session
