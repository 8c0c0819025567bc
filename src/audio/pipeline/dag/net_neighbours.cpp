/*
 * Keeps one process-wide pointer to the network side that graph compilation calls through, and a
 * fallback object whose calls return an error value. network() picks between the two on each call,
 * so its callers need no null check.
 */
#include "audio/pipeline/dag/net_neighbours.h"

#include <atomic>

namespace tavrin::audio::pipeline::dag {

namespace {

error::AppError unavailable() { return error::AppError::stream("network audio is not available"); }

class NoNetwork final : public NetNeighbours {
 public:
  std::expected<stream_recv::ConsumerHandle, error::AppError> lan_receiver(std::string_view, std::uint16_t, std::uint32_t,
                                                                           std::uint32_t, bool) override {
    return std::unexpected(unavailable());
  }
  std::expected<stream_recv::ConsumerHandle, error::AppError> webrtc_receiver(const graph::InputSpec::WebRtc&,
                                                                              std::uint32_t, bool) override {
    return std::unexpected(unavailable());
  }
  std::expected<stream_recv::ConsumerHandle, error::AppError> tts_receiver(const graph::InputSpec::Tts&, std::uint32_t,
                                                                           bool) override {
    return std::unexpected(unavailable());
  }
  std::expected<void, error::AppError> net_sender(const graph::OutputSpec::NetSender&,
                                                  std::vector<streams::SampleConsumer>) override {
    return std::unexpected(unavailable());
  }
  std::expected<void, error::AppError> webrtc_sender(const graph::OutputSpec::WebRtc&,
                                                     std::vector<streams::SampleConsumer>, std::uint32_t) override {
    return std::unexpected(unavailable());
  }
};

}  // namespace

NetNeighbours& no_network() noexcept {
  // Built on the first call, once even if threads arrive together; it has no fields, so all
  // callers can share it.
  static NoNetwork instance;
  return instance;
}

namespace {
// Not owned: nothing here deletes the object. Null means none is installed.
std::atomic<NetNeighbours*> installed{nullptr};
}  // namespace

NetNeighbours& network() noexcept {
  // Acquire pairs with the release store in install_network(): a thread that sees the pointer also
  // sees the object's earlier set-up.
  NetNeighbours* net = installed.load(std::memory_order_acquire);
  return net != nullptr ? *net : no_network();
}

// A later call replaces the pointer, but references already handed out still name the earlier
// object.
void install_network(NetNeighbours& net) noexcept { installed.store(&net, std::memory_order_release); }

}  // namespace tavrin::audio::pipeline::dag
